// Logical-to-physical tile tables, mux timing between physical tiles, and the transfer row builders.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/transfer_rows.h"

namespace zelk_exchange {

/// Signed cycles from a send on physical tile `sender` to its data reaching the receive
/// multiplexer of physical tile `receiver`. Pure bit arithmetic.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

/// The direction class (1 or 2) that a send from `sender` to the one receiver `receiver` carries.
std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver);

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
  /// The physical id of a logical tile; the caller range-checks `logical`.
  std::uint16_t physical(std::uint16_t logical) const { return table_[logical]; }

  /// The lowest logical tile whose physical id is this tile's XOR 2. Error: Tile with `logical`
  /// when it is out of range or has no partner in the table. O(tile count).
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
