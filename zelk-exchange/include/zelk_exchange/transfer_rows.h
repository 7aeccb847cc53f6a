// The rows of one transfer before it is placed in time: what the topology's row builders return.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"

namespace zelk_exchange {

struct PreparedTransfer;

/// The sender row and one receiver row per receiver, in the order of the receiver list.
struct MulticastPlan {
  std::vector<Row> receiver_rows;
  Row sender_row{};

  /// Times the sender row, then each receiver row in order; the first error is returned. The
  /// result holds a copy of this plan (the plan itself when it is moved from).
  [[nodiscard]] std::expected<PreparedTransfer, ExchangeError> prepare() const&;
  [[nodiscard]] std::expected<PreparedTransfer, ExchangeError> prepare() &&;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

/// A point-to-point receiver row that still lacks the sender's physical id at `patch_index`.
struct PointReceiverRow {
  std::uint32_t patch_index = 1;
  std::array<std::uint32_t, 8> words{};

  friend bool operator==(const PointReceiverRow&, const PointReceiverRow&) = default;
};

/// The complete nine-word receiver row: `row` with bits 12..0 of word `patch_index` set to
/// `source` (the sender's physical id). Error: Schedule "point receiver patch index" when
/// patch_index >= 8 or source >= 8192.
[[nodiscard]] std::expected<Row, ExchangeError> finalize_point_receiver(const PointReceiverRow& row,
                                                                        std::uint16_t source);

}  // namespace zelk_exchange
