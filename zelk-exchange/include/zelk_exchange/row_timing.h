// The timing of rows read back before placement: sender sends, receiver controls, whole plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/transfer_rows.h"
#include "zelk_support/inline_list.h"

namespace zelk_exchange {

/// What one incoming control does. The XPIC (multiplexer) kinds come first, then the PIC
/// (pointer) kinds; an XPIC kind is 2 × (value bit 13) + (1 for the teardown value 0x640).
enum class ReceiveEventKind : std::uint8_t {
  Source,          ///< XPIC: source selection of an ordinary stream
  Teardown,        ///< XPIC: teardown of an ordinary stream
  PairedSource,    ///< XPIC: source selection of a paired stream
  PairedTeardown,  ///< XPIC: teardown of a paired stream
  PairedPointer,   ///< PIC, bit 18 clear, in a paired row: receive pointer of a paired stream
  Pointer,         ///< PIC, bit 18 clear: receive pointer
  FormatMarker,    ///< PIC, bit 18 set: paired-format marker (start 1 or 2, end 0)
};

/// Whether the control is an XPIC control (else a PIC control).
constexpr bool is_xpic_kind(ReceiveEventKind kind) {
  return kind < ReceiveEventKind::PairedPointer;
}

/// Whether two controls may take effect in one cycle: the only such pair that a program can
/// encode (as one SENDPICP) is a receive pointer with an ordinary source or teardown.
constexpr bool is_compatible_pair(ReceiveEventKind a, ReceiveEventKind b) {
  const auto ordinary_mux = [](ReceiveEventKind k) {
    return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown;
  };
  return (a == ReceiveEventKind::Pointer && ordinary_mux(b)) ||
         (b == ReceiveEventKind::Pointer && ordinary_mux(a));
}

/// One incoming PIC or XPIC control of a receiver row.
struct ReceiveEvent {
  std::uint32_t cycle = 0;  ///< the cycle at which the control takes effect
  std::uint32_t word = 0;   ///< the control as a PIC or XPIC word; its delay field is not used
  ReceiveEventKind kind = ReceiveEventKind::Source;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

inline constexpr char receiver_row_events_full[] = "a receiver row has at most seven events";
/// The events of one receiver row, in order: at most seven, since a row has nine words, its entry
/// and end words carry no control and a SENDPICP gives its two controls from two words. Kept in
/// place: every destination of every trial placement reads a row's events.
using RowEvents = zelk_support::InlineList<ReceiveEvent, 7, receiver_row_events_full>;

struct SenderRowTiming {
  std::uint32_t first_send = 0;     ///< cycle at which the first send starts
  std::uint32_t last_send_end = 0;  ///< cycle at which the last send ends
  std::uint32_t end = 0;            ///< cycle at which the end word is reached

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

struct ReceiveRowTiming {
  RowEvents events{};  ///< in word order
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

/// A plan with the timing of each of its rows; what the phase program builder places. It holds
/// its own plan, so that every copy keeps the rows that its timings were read from.
struct PreparedTransfer {
  std::vector<ReceiveRowTiming> receivers;  ///< one per receiver row, in plan order
  MulticastPlan plan;
  SenderRowTiming sender;
};

/// The send cycles and length of a sender row. Errors: Schedule "sender row entry",
/// "sender row return", "sender event horizon overflow", "sender payload".
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row);

/// The incoming controls of a receiver row and their cycles. Errors: the Schedule texts of the
/// receive walk and of the control checks ("receive row entry", "multiple receive sources", ...).
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row);

}  // namespace zelk_exchange
