// The q40 board table, the checks of caller-built tables and the pair lookup.
#include "zelk_exchange/topology.h"

#include <bitset>
#include <limits>

namespace zelk_exchange {
namespace {

// The q40 board: 1472 tiles in 736 pairs, laid out as 32 columns of 23 pair rows.
constexpr std::size_t q40_tile_count = 1472;
constexpr std::uint32_t q40_pair_rows = 23;

// The physical ids of the q40 board snake: odd columns run their pair rows bottom to top.
constexpr std::uint16_t q40_physical(std::uint32_t logical) {
  const std::uint32_t pair = logical >> 1;
  const std::uint32_t col = pair / q40_pair_rows;
  const std::uint32_t row = pair % q40_pair_rows;
  const std::uint32_t snaked_row = (col & 1) == 0 ? row : q40_pair_rows - 1 - row;
  return static_cast<std::uint16_t>(snaked_row << 6 | (col >> 1) << 2 | (logical & 1) << 1 |
                                    (col & 1));
}
static_assert(q40_physical(45) == 1410 && q40_physical(46) == 1409 && q40_physical(1471) == 63);

}  // namespace

std::expected<Topology, ExchangeError> Topology::create(std::vector<std::uint16_t> table) {
  if (table.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::bitset<std::numeric_limits<std::uint16_t>::max() + 1> seen;
  for (const std::uint16_t id : table) {
    if (seen.test(id)) return std::unexpected(ExchangeError::receiver_set());
    seen.set(id);
  }
  return Topology(std::move(table));
}

const Topology& Topology::q40() {
  static const Topology topology = [] {
    std::vector<std::uint16_t> table(q40_tile_count);
    for (std::uint32_t i = 0; i < q40_tile_count; ++i) table[i] = q40_physical(i);
    return Topology(std::move(table));
  }();
  return topology;
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= table_.size()) return std::unexpected(ExchangeError::tile(logical));
  const auto partner = static_cast<std::uint16_t>(table_[logical] ^ 2);
  // A table's physical ids are distinct, so the partner is the only match wherever the search
  // starts; it starts at the tile and goes outward, since boards place partners side by side
  // (on q40 a partner is the other tile of its logical pair).
  const std::size_t n = table_.size();
  for (std::size_t d = 1; d < n; ++d) {
    if (d <= logical && table_[logical - d] == partner) {
      return static_cast<std::uint16_t>(logical - d);
    }
    if (logical + d < n && table_[logical + d] == partner) {
      return static_cast<std::uint16_t>(logical + d);
    }
  }
  return std::unexpected(ExchangeError::tile(logical));
}

}  // namespace zelk_exchange
