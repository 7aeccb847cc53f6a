// The timing of rows read back before placement: sender sends, receiver controls, whole plans.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/transfer_rows.h"

namespace zelk_exchange {

/// One incoming PIC or XPIC control of a receiver row.
struct ReceiveEvent {
  std::uint32_t cycle = 0;  ///< the cycle at which the control takes effect
  std::uint32_t word = 0;   ///< the control as a PIC or XPIC word; its delay field is not used
  /// 0 ordinary source, 1 ordinary teardown, 2 paired source, 3 paired teardown, 4 receive
  /// pointer of a paired stream, 5 receive pointer, 6 paired-format marker.
  std::uint8_t kind = 0;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

struct SenderRowTiming {
  std::uint32_t first_send = 0;     ///< cycle at which the first send starts
  std::uint32_t last_send_end = 0;  ///< cycle at which the last send ends
  std::uint32_t end = 0;            ///< cycle at which the end word is reached

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

struct ReceiveRowTiming {
  std::vector<ReceiveEvent> events{};  ///< in word order
  std::optional<std::uint32_t> teardown{};
  std::optional<std::uint32_t> source{};
  std::optional<std::uint32_t> paired_start{};  ///< present exactly when the row is paired
  std::optional<std::uint32_t> paired_end{};
  std::optional<std::uint32_t> pointer{};
  std::optional<std::uint32_t> pointer_address{};  ///< present with `pointer`
  std::uint32_t end = 0;
  bool paired = false;

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

/// A plan with the timing of each of its rows; what the phase program builder places.
struct PreparedTransfer {
  std::vector<ReceiveRowTiming> receivers;  ///< one per receiver row, in plan order
  const MulticastPlan* plan = nullptr;      ///< the caller's; must outlive this value
  SenderRowTiming sender;
};

/// The send cycles and length of a sender row. Errors: Schedule "sender row entry",
/// "sender row return", "sender event horizon overflow", "sender payload".
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row);

/// The incoming controls of a receiver row and their cycles. Errors: the Schedule texts of the
/// receive walk and of the control checks ("receive row entry", "multiple receive sources", ...).
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row);

}  // namespace zelk_exchange
