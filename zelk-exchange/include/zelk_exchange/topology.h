// Logical-to-physical tile tables, mux timing between physical tiles, and the transfer row
// builders.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/transfer_rows.h"
#include "zelk_support/check.h"

namespace zelk_exchange {

namespace detail {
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
}  // namespace detail

/// Signed cycles from a send on physical tile `sender` to its data reaching the receive
/// multiplexer of physical tile `receiver`. Not symmetric; on q40, -78..=112 for distinct tiles.
/// Pure bit arithmetic, inline: the scheduler asks it for every pair it weighs.
constexpr std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  const std::int32_t s = sender;
  const std::int32_t r = receiver;
  const std::int32_t rb = (r >> 2) & 15;
  const std::int32_t sb = (s >> 2) & 15;
  const std::int32_t g = (s >> 2) & 7;
  const std::int32_t h = ((s ^ r) & 0x20) != 0 ? 16 - g : g + 1;
  const std::int32_t d = detail::route_distance(s, r);
  const std::int32_t distance = d < 0 ? -d : d;
  return (((s >> 3) & 3) | ((s >> 2) & 8)) - rb + (((s >> 3) & 3) ^ 3) + 4 * detail::fold(sb) + h +
         2 * (((s >> 6) & 31) - ((r >> 6) & 31)) - 4 * detail::fold(rb) + distance - 34;
}

/// The direction class (1 or 2) that a send from physical tile `sender` to the one receiver
/// `receiver` carries in its send-control bits.
constexpr std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return detail::route_distance(sender, receiver) > 0 ? 1 : 2;
}

/// The logical-to-physical tile table. Invariant: never empty, no physical id twice.
class Topology {
 public:
  /// Error: ReceiverSet for an empty table or one that repeats a physical id.
  [[nodiscard]] static std::expected<Topology, ExchangeError> create(
      std::vector<std::uint16_t> table);
  /// The 1472-tile q40 board table.
  static const Topology& q40();

  std::span<const std::uint16_t> table() const { return table_; }
  std::size_t tile_count() const { return table_.size(); }
  /// The physical id of a logical tile; the caller range-checks `logical` (one out of range ends
  /// the process with status 101).
  std::uint16_t physical(std::uint16_t logical) const {
    zelk_support::check(logical < table_.size(), "a logical tile is below the tile count");
    return table_[logical];
  }

  /// The lowest logical tile whose physical id is this tile's XOR 2. Error: Tile with `logical`
  /// when it is out of range or has no partner in the table. Physical ids are distinct, so there
  /// is at most one; O(distance to it), one step on q40, at most the tile count.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> paired_logical(
      std::uint16_t logical) const;

  // Row builders: see transfer_rows.h for the records. All pure; DEBUG trace events on success.
  [[nodiscard]] std::expected<std::pair<Row, PointReceiverRow>, ExchangeError> point_to_point(
      std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) const;
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count,
      std::uint32_t schedule_offset) const;
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> paired_multicast(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count) const;
  [[nodiscard]] std::expected<Row, ExchangeError> paired_receiver_row(
      std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
      std::int32_t min_pair_mux_time) const;

 private:
  explicit Topology(std::vector<std::uint16_t> table) : table_(std::move(table)) {}
  std::vector<std::uint16_t> table_;
};

}  // namespace zelk_exchange
