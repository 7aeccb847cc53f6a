// Snapshot transfer checks, in the order that decides which fault of a transfer is reported.
#include "zelk_codegen/exchange/pending_transfer.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {
namespace {

constexpr std::uint32_t max_snapshot_words = 4148;
constexpr std::uint64_t address_limit = 0xFFFFFFFF;

bool span_overflows(std::uint32_t address, std::uint32_t words) {
  return address + std::uint64_t{words} * 4 > address_limit;
}

// Destination tiles seen in the current transfer; cleared after each transfer, so a problem
// costs O(tile_count + destinations) in total rather than a set per transfer.
class TileMarks {
 public:
  explicit TileMarks(std::uint16_t tile_count) : seen_(tile_count, false) {}
  /// False when `tile` was already marked.
  bool mark(std::uint16_t tile) {
    if (seen_[tile]) return false;
    seen_[tile] = true;
    marked_.push_back(tile);
    return true;
  }
  void clear() {
    for (const auto tile : marked_) seen_[tile] = false;
    marked_.clear();
  }

 private:
  std::vector<bool> seen_;
  std::vector<std::uint16_t> marked_;
};

std::expected<PendingTransfer, ExchangeLoweringError> check_transfer(
    const ExchangeScheduleTransfer& transfer, std::uint32_t phase, std::size_t position,
    std::uint16_t tile_count, TileMarks& marks) {
  const auto invalid = [&](std::string_view what) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("phase {} transfer {} {}", phase, position, what)));
  };
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  const std::uint32_t mask = paired ? 7 : 3;
  const std::uint32_t words = transfer.words;

  if (transfer.source >= tile_count) {
    return invalid(fmt::format("has source tile {} outside 0..{}", transfer.source, tile_count));
  }
  if (words == 0 || words > max_snapshot_words) {
    return invalid(fmt::format("has invalid word count {}", words));
  }
  if (paired && words % 2 != 0)
    return invalid(fmt::format("has invalid {}-word paired payload", words));
  if (transfer.source_addresses.empty()) return invalid("has no source addresses");
  for (const auto address : transfer.source_addresses) {
    if ((address & mask) != 0) {
      return invalid(fmt::format("has unaligned source address {:#x}", address));
    }
    if (span_overflows(address, words)) return std::unexpected(ExchangeLoweringError::overflow());
  }
  if (transfer.destinations.empty()) return invalid("has no destinations");
  for (const auto& destination : transfer.destinations) {
    const auto bad_tile = [&] {
      return invalid(fmt::format("has invalid destination tile {}", destination.tile));
    };
    if (destination.tile >= tile_count) return bad_tile();
    if (destination.tile == transfer.source) {
      // A copy onto the source tile is allowed only inside a multicast and only into elements
      // that the source data does not touch: reading and writing one element at once would
      // stall the tile.
      const bool shares = std::ranges::any_of(transfer.source_addresses, [&](std::uint32_t s) {
        return spans_share_effective_memory_element(s, words, destination.address, words);
      });
      if (transfer.destinations.size() < 2 || shares) return bad_tile();
    }
    if (!marks.mark(destination.tile)) return bad_tile();
    if ((destination.address & mask) != 0) {
      return invalid(fmt::format("has unaligned destination address {:#x}", destination.address));
    }
    if (span_overflows(destination.address, words)) {
      return std::unexpected(ExchangeLoweringError::overflow());
    }
  }
  if (position > address_limit) return std::unexpected(ExchangeLoweringError::overflow());

  std::optional<std::uint16_t> partner;
  if (paired) {
    // Partners come from the full board table, as the phase validation looks them up; a partner
    // beyond the tile count would be missing from the run's own topology.
    auto found = zelk_exchange::Topology::q40().paired_logical(transfer.source);
    if (!found) return std::unexpected(ExchangeLoweringError::exchange(found.error()));
    if (*found >= tile_count) {
      return std::unexpected(
          ExchangeLoweringError::exchange(zelk_exchange::ExchangeError::tile(transfer.source)));
    }
    partner = *found;
  }

  PendingTransfer pending{
      .destinations = {transfer.destinations.begin(), transfer.destinations.end()},
      .source_addresses = {transfer.source_addresses.begin(), transfer.source_addresses.end()},
      .source_elements = {},
      .partner = partner,
      .index = static_cast<std::uint32_t>(position),
      .words = words,
      .source = transfer.source,
      .width = transfer.width};
  pending.refresh_source_elements();
  return pending;
}

}  // namespace

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (const auto address : source_addresses) append_span_elements(source_elements, address, words);
  std::ranges::sort(source_elements);
  const auto repeats = std::ranges::unique(source_elements);
  source_elements.erase(repeats.begin(), repeats.end());
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  TileMarks marks(tile_count);
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    auto checked = check_transfer(problem.transfers[i], problem.phase, i, tile_count, marks);
    if (!checked) return std::unexpected(std::move(checked).error());
    marks.clear();
    pending.push_back(std::move(*checked));
  }
  return pending;
}

}  // namespace zelk_codegen::exchange
