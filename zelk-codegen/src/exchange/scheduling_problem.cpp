// The dependency sweep, endpoint work, receive configuration and endpoint lower bound.
#include "zelk_codegen/exchange/scheduling_problem.h"

#include <algorithm>
#include <utility>

#include "zelk_support/check.h"

namespace zelk_codegen::exchange {
namespace {

using Edge = std::pair<std::size_t, std::size_t>;

// Every transfer's accesses grouped by tile, each tile's run in transfer order with a transfer's
// reads before its write (a counting sort keeps the order without a list per tile).
struct TileAccesses {
  std::vector<std::size_t> offsets;  // tile_count + 1 entries: tile x owns [offsets[x], [x + 1])
  std::vector<TransferAccess> accesses;
};

// Counts the accesses of each tile, turns the counts into start offsets, then fills the slots in
// transfer order. Tile numbers out of range stop at the checks in the first pass, so the second
// pass can index freely.
TileAccesses group_accesses(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  TileAccesses grouped;
  grouped.offsets.assign(std::size_t{tile_count} + 1, 0);
  for (const auto& transfer : transfers) {
    zelk_support::check(transfer.source < tile_count, "transfer source is below the tile count");
    grouped.offsets[transfer.source + 1] += transfer.source_addresses.size();
    for (const auto& destination : transfer.destinations) {
      zelk_support::check(destination.tile < tile_count,
                          "transfer destination is below the tile count");
      grouped.offsets[destination.tile + 1] += 1;
    }
  }
  // Counts were stored one place to the right, so the running sum yields starts: tiles with 2, 0
  // and 1 accesses go from {0, 2, 0, 1} to {0, 2, 2, 3}, and tile 1 owns the empty range [2, 2).
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    grouped.offsets[tile + 1] += grouped.offsets[tile];
  }
  grouped.accesses.resize(grouped.offsets.back());
  // The next free slot of each tile, kept apart because the offsets must survive the filling.
  std::vector<std::size_t> cursor(grouped.offsets.begin(), grouped.offsets.end() - 1);
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const auto& transfer = transfers[t];
    // Computed in 64 bits so that the exclusive end of an access near the top of the address range
    // does not wrap below its start.
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    for (const auto address : transfer.source_addresses) {
      grouped.accesses[cursor[transfer.source]++] = {t, address, address + bytes, false};
    }
    for (const auto& destination : transfer.destinations) {
      grouped.accesses[cursor[destination.tile]++] = {t, destination.address,
                                                      destination.address + bytes, true};
    }
  }
  return grouped;
}

// Collects edges; `last_target_` remembers, per source transfer, the latest target an edge was
// recorded for. All accesses of one transfer on a tile are consecutive, so an edge found again in
// further segments of the same transfer costs O(1) instead of a new entry.
class EdgeCollector {
 public:
  explicit EdgeCollector(std::size_t transfer_count) : last_target_(transfer_count, no_target) {}
  // This stops only repeats that follow each other. The same pair can return from another tile
  // after `from` has met a different target, and take_sorted removes those.
  void add(std::size_t from, std::size_t to) {
    if (last_target_[from] == to) return;
    last_target_[from] = to;
    edges_.emplace_back(from, to);
  }
  /// The edges ascending by (from, to), each once.
  std::vector<Edge> take_sorted() {
    std::ranges::sort(edges_);
    const auto repeats = std::ranges::unique(edges_);
    edges_.erase(repeats.begin(), repeats.end());
    // Moves the edges out, so it is to be called once, after the last tile is swept.
    return std::move(edges_);
  }

 private:
  static constexpr std::size_t no_target = static_cast<std::size_t>(-1);
  std::vector<std::size_t> last_target_;
  std::vector<Edge> edges_;
};

// The sweep of one tile. `boundaries` and `frontiers` are scratch space reused across tiles.
void sweep_tile(std::span<const TransferAccess> accesses, std::vector<std::uint64_t>& boundaries,
                std::vector<AccessFrontier>& frontiers, EdgeCollector& edges) {
  // The sorted starts and ends cut the tile's memory into segments that each access covers fully
  // or not at all. Accesses [0, 8) and [4, 12) give boundaries 0, 4, 8, 12: the first covers
  // segments 0 and 1, the second 1 and 2, and they conflict in segment 1 if either writes.
  boundaries.clear();
  for (const auto& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::ranges::sort(boundaries);
  const auto repeats = std::ranges::unique(boundaries);
  boundaries.erase(repeats.begin(), repeats.end());
  // Needs at least one access, as the subtraction would wrap on an empty list; the caller skips
  // tiles without any.
  const std::size_t segments = boundaries.size() - 1;
  // The scratch space only grows. The segments used here are reset, since a writer or reader left
  // from the previous tile would create edges between transfers that share no memory.
  if (frontiers.size() < segments) frontiers.resize(segments);
  for (std::size_t k = 0; k < segments; ++k) {
    frontiers[k].last_writer.reset();
    frontiers[k].readers.clear();
  }

  const auto position = [&](std::uint64_t value, std::string_view what) {
    const auto found = std::ranges::lower_bound(boundaries, value);
    zelk_support::check(found != boundaries.end() && *found == value, what);
    return static_cast<std::size_t>(found - boundaries.begin());
  };
  // Accesses come in transfer order, so each edge runs from a lower index to a higher one. The
  // graph therefore has no cycle, and the original order is always a valid one.
  for (const auto& access : accesses) {
    const std::size_t t = access.transfer;
    const std::size_t first = position(access.start, "access start is a boundary");
    const std::size_t last = position(access.end, "access end is a boundary");
    for (std::size_t k = first; k < last; ++k) {
      auto& frontier = frontiers[k];
      // A read or a write must wait for the last write of its segment. A transfer never waits for
      // itself, although it may touch a segment more than once.
      if (frontier.last_writer && *frontier.last_writer != t) edges.add(*frontier.last_writer, t);
      if (access.write) {
        // A write also waits for the reads since the last write. They can then be forgotten: later
        // accesses wait for this writer, and through it for those readers.
        for (const auto reader : frontier.readers) {
          if (reader != t) edges.add(reader, t);
        }
        frontier.readers.clear();
        frontier.last_writer = t;
      } else if (frontier.readers.empty() || frontier.readers.back() != t) {
        // One transfer's accesses are consecutive, so comparing with the last reader is enough to
        // list each reader once.
        frontier.readers.push_back(t);
      }
    }
  }
}

}  // namespace

// Counts all receives first, because a tile's base depends on whether anything else arrives there.
// A base is set only for a tile whose single receive comes from a transfer with one destination.
// Tiles with no receive, several receives or a multicast receive keep base 0.
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration configuration{.incoming_counts = std::vector<std::size_t>(tile_count, 0),
                                     .receive_bases = std::vector<std::uint32_t>(tile_count, 0)};
  for (const auto& transfer : transfers) {
    for (const auto& destination : transfer.destinations) {
      if (destination.tile >= tile_count) {
        return std::unexpected(ExchangeLoweringError::invalid_destination());
      }
      ++configuration.incoming_counts[destination.tile];
    }
  }
  for (const auto& transfer : transfers) {
    if (transfer.destinations.size() != 1) continue;
    const auto& only = transfer.destinations.front();
    if (configuration.incoming_counts[only.tile] == 1) {
      configuration.receive_bases[only.tile] = only.address;
    }
  }
  return configuration;
}

// The result refers to `transfers` by span, so the caller must keep them alive and in place for as
// long as the problem is used.
SchedulingProblem SchedulingProblem::create(std::span<const PendingTransfer> transfers,
                                            std::uint16_t tile_count) {
  const std::size_t n = transfers.size();
  SchedulingProblem problem{.predecessors = std::vector<std::vector<std::size_t>>(n),
                            .successors = std::vector<std::vector<std::size_t>>(n),
                            .endpoint_work = std::vector<std::uint64_t>(tile_count, 0),
                            .transfers = transfers,
                            .tile_count = tile_count};

  {
    // The enclosing block frees the grouped accesses and the edge list before the work is summed.
    const TileAccesses grouped = group_accesses(transfers, tile_count);
    EdgeCollector edges(n);
    std::vector<std::uint64_t> boundaries;
    std::vector<AccessFrontier> frontiers;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const std::span<const TransferAccess> accesses(
          grouped.accesses.data() + grouped.offsets[tile],
          grouped.offsets[tile + 1] - grouped.offsets[tile]);
      if (!accesses.empty()) sweep_tile(accesses, boundaries, frontiers, edges);
    }
    // The edge set in ascending (from, to) order leaves every list ascending and repeat-free.
    for (const auto& [from, to] : edges.take_sorted()) {
      problem.successors[from].push_back(to);
      problem.predecessors[to].push_back(from);
    }
  }

  for (const auto& transfer : transfers) {
    const std::uint64_t work = transfer_work(transfer);
    // Sends and receives go into one sum per tile here, unlike in endpoint_work_lower_bound.
    // Source and destination tiles were already checked while grouping; the partner was not, hence
    // the check below.
    problem.endpoint_work[transfer.source] += work;
    if (transfer.partner) {
      zelk_support::check(*transfer.partner < tile_count, "pair partner is below the tile count");
      problem.endpoint_work[*transfer.partner] += work;
    }
    for (const auto& destination : transfer.destinations) {
      problem.endpoint_work[destination.tile] += work;
    }
  }
  return problem;
}

// Work is summed per tile and direction, and the largest single sum is the bound. A tile with 30
// cycles of sends and 50 of receives contributes 50 and not 80, so the bound does not assume that
// the two directions take turns.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                        std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  for (const auto& transfer : transfers) {
    const std::uint64_t work = transfer_work(transfer);
    zelk_support::check(transfer.source < tile_count, "transfer source is below the tile count");
    send[transfer.source] += work;
    // A paired transfer occupies its partner's send side as well, for the same amount of work.
    if (transfer.partner) {
      zelk_support::check(*transfer.partner < tile_count, "pair partner is below the tile count");
      send[*transfer.partner] += work;
    }
    for (const auto& destination : transfer.destinations) {
      zelk_support::check(destination.tile < tile_count,
                          "transfer destination is below the tile count");
      receive[destination.tile] += work;
    }
  }
  std::uint64_t largest = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    largest = std::max({largest, send[tile], receive[tile]});
  }
  // Clamped, because cutting off the high bits could turn a huge sum into a tiny bound. Without
  // transfers the result is 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, 0xFFFFFFFF));
}

}  // namespace zelk_codegen::exchange
