// The q40 board table, table checks, pair lookup and the mux timing arithmetic between tiles.
#include "zelk_exchange/topology.h"

#include <bitset>
#include <cstdlib>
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

// A four-bit exchange position folded onto 0..7 from both ends.
constexpr std::int32_t fold(std::int32_t x) { return x < 8 ? x : x ^ 15; }

// The signed route length from sender to receiver: its sign gives the direction class and its
// magnitude adds to the mux time.
constexpr std::int32_t route_distance(std::int32_t s, std::int32_t r) {
  const std::int32_t rb = (r >> 2) & 15;
  const std::int32_t sb = (s >> 2) & 15;
  const std::int32_t lane = r & 3;
  std::int32_t base = 0;
  if (lane <= 1) {
    base = (rb >> 3) == lane ? 1 : 5;
  } else {
    base = (rb >> 3) == (r & 1) ? 2 : 4;
  }
  return base + 6 * (fold(rb) - fold(sb) - ((s & 1) ^ (sb >> 3)));
}

}  // namespace

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  const std::int32_t s = sender;
  const std::int32_t r = receiver;
  const std::int32_t rb = (r >> 2) & 15;
  const std::int32_t sb = (s >> 2) & 15;
  const std::int32_t g = (s >> 2) & 7;
  const std::int32_t h = ((s ^ r) & 0x20) != 0 ? 16 - g : g + 1;
  const std::int32_t d = route_distance(s, r);
  return (((s >> 3) & 3) | ((s >> 2) & 8)) - rb + (((s >> 3) & 3) ^ 3) + 4 * fold(sb) + h +
         2 * (((s >> 6) & 31) - ((r >> 6) & 31)) - 4 * fold(rb) + std::abs(d) - 34;
}

std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return route_distance(sender, receiver) > 0 ? 1 : 2;
}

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
  for (std::size_t j = 0; j < table_.size(); ++j) {
    if (table_[j] == partner) return static_cast<std::uint16_t>(j);
  }
  return std::unexpected(ExchangeError::tile(logical));
}

}  // namespace zelk_exchange
