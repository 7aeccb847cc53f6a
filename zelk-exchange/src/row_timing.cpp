// Reading rows back for their timing: the sends of a sender row, the controls of a receiver row.
#include "zelk_exchange/row_timing.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace zelk_exchange {
namespace {

// The position of the first end word after the entry word, if any.
std::optional<std::size_t> end_position(const Row& row) {
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == end_word) return i;
  }
  return std::nullopt;
}

// Adds `cycles` to the cursor; false when the sum does not fit 32 bits.
bool advance(std::uint32_t& cursor, std::uint32_t cycles) {
  if (cycles > std::numeric_limits<std::uint32_t>::max() - cursor) return false;
  cursor += cycles;
  return true;
}

// Event kinds, by control value; a pointer of a paired row becomes PairedPointer once the row is
// known to be paired.
constexpr ReceiveEventKind xpic_kind(std::uint32_t value) {
  if (is_paired_xpic(value)) {
    return is_xpic_teardown(value) ? ReceiveEventKind::PairedTeardown
                                   : ReceiveEventKind::PairedSource;
  }
  return is_xpic_teardown(value) ? ReceiveEventKind::Teardown : ReceiveEventKind::Source;
}
constexpr ReceiveEventKind pic_kind(std::uint32_t value) {
  return is_pic_format_marker(value) ? ReceiveEventKind::FormatMarker : ReceiveEventKind::Pointer;
}

// The slots of one receiver row's controls, filled in event order.
struct ControlSlots {
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> pointer;
  std::optional<std::uint32_t> pointer_address;
  std::optional<std::uint32_t> format_start;
  std::optional<std::uint32_t> format_end;
};

// Returns the Schedule text of the first control that breaks the one-of-each rule, or empty.
std::string_view fill_slots(std::span<const ReceiveEvent> events, ControlSlots& slots) {
  for (const ReceiveEvent& event : events) {
    switch (event.kind) {
      case ReceiveEventKind::Source:
      case ReceiveEventKind::PairedSource:
        if (slots.source) return "multiple receive sources";
        slots.source = event.cycle;
        break;
      case ReceiveEventKind::Teardown:
      case ReceiveEventKind::PairedTeardown:
        if (slots.teardown) return "multiple receive teardowns";
        slots.teardown = event.cycle;
        break;
      case ReceiveEventKind::PairedPointer:
      case ReceiveEventKind::Pointer:
        if (slots.pointer) return "multiple receive pointers";
        slots.pointer = event.cycle;
        slots.pointer_address = pic_pointer_address(pic_value(event.word));
        break;
      case ReceiveEventKind::FormatMarker: {
        const std::uint32_t value = pic_value(event.word) & pic_pointer_mask;
        if (value > 2) return "paired receive format value";
        auto& slot = value == 0 ? slots.format_end : slots.format_start;
        if (slot) {
          return value == 0 ? "multiple paired format ends" : "multiple paired format starts";
        }
        slot = event.cycle;
        break;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row) {
  if (row[0] != row_entry_word) return std::unexpected(ExchangeError::schedule("sender row entry"));
  const auto end_at = end_position(row);
  if (!end_at) return std::unexpected(ExchangeError::schedule("sender row return"));
  std::uint32_t cursor = 0;
  std::optional<std::uint32_t> first_send;
  std::uint32_t last_send_end = 0;
  // Every word is taken on its own, a SENDPICP's second word too. Sends that carry controls take
  // their cycles but do not bound the payload.
  for (std::size_t i = 1; i < *end_at; ++i) {
    const std::uint32_t word = row[i];
    const std::uint32_t start = cursor;
    if (!advance(cursor, word_cycles(word))) {
      return std::unexpected(ExchangeError::schedule("sender event horizon overflow"));
    }
    if (is_initial_send(word) || is_continuation_send(word)) {
      if (!first_send) first_send = start;
      last_send_end = cursor;
    }
  }
  if (!first_send) return std::unexpected(ExchangeError::schedule("sender payload"));
  return SenderRowTiming{.first_send = *first_send, .last_send_end = last_send_end, .end = cursor};
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row) {
  if (row[0] != row_entry_word) {
    return std::unexpected(ExchangeError::schedule("receive row entry"));
  }
  const auto end_at = end_position(row);
  if (!end_at) return std::unexpected(ExchangeError::schedule("receive row return"));
  const auto overflow = [] {
    return std::unexpected(ExchangeError::schedule("receive event horizon overflow"));
  };

  ReceiveRowTiming timing;
  std::uint32_t cursor = 0;
  std::size_t i = 1;
  while (i < *end_at) {
    const std::uint32_t word = row[i];
    if (is_sendpicp(word)) {
      // Controls carried by a send take effect one cycle after it is issued. The first word sits
      // before the end word, so its second word (at worst the end word) is inside the row.
      const std::uint32_t operand = row[i + 1];
      if (cursor == std::numeric_limits<std::uint32_t>::max()) return overflow();
      const std::uint32_t xpic = sendpicp_xpic_value(operand);
      const std::uint32_t pic = sendpicp_pic_value(word, operand);
      timing.events.push_back({cursor + 1, xpic_control_word(1, xpic), xpic_kind(xpic)});
      timing.events.push_back({cursor + 1, pic_control_word(1, pic), pic_kind(pic)});
      if (!advance(cursor, word_cycles(word))) return overflow();
      i += 2;
      continue;
    }
    if (!advance(cursor, word_cycles(word))) return overflow();
    if (is_pic_control(word)) {
      timing.events.push_back({cursor, word, pic_kind(pic_value(word))});
    } else if (is_xpic_control(word)) {
      timing.events.push_back({cursor, word, xpic_kind(xpic_value(word))});
    }
    ++i;
  }

  ControlSlots slots;
  if (const auto broken = fill_slots(timing.events, slots); !broken.empty()) {
    return std::unexpected(ExchangeError::schedule(broken));
  }
  if (slots.format_start) {
    if (!slots.format_end) {
      return std::unexpected(ExchangeError::schedule("incomplete paired receive format"));
    }
    timing.paired = true;
    timing.paired_start = slots.format_start;
    for (ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveEventKind::Pointer) event.kind = ReceiveEventKind::PairedPointer;
    }
  } else {
    for (const ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveEventKind::PairedSource ||
          event.kind == ReceiveEventKind::PairedTeardown) {
        return std::unexpected(ExchangeError::schedule("incomplete paired receive format"));
      }
    }
    if (!slots.source || !slots.teardown) {
      return std::unexpected(ExchangeError::schedule("incomplete ordinary receive mux"));
    }
  }
  timing.teardown = slots.teardown;
  timing.source = slots.source;
  timing.paired_end = slots.format_end;
  timing.pointer = slots.pointer;
  timing.pointer_address = slots.pointer_address;
  timing.end = cursor;
  return timing;
}

namespace {

std::expected<PreparedTransfer, ExchangeError> prepare_plan(MulticastPlan plan) {
  auto sender = sender_row_timing(plan.sender_row);
  if (!sender) return std::unexpected(sender.error());
  PreparedTransfer prepared{.receivers = {}, .plan = {}, .sender = *sender};
  prepared.receivers.reserve(plan.receiver_rows.size());
  for (const Row& row : plan.receiver_rows) {
    auto receiver = receive_row_timing(row);
    if (!receiver) return std::unexpected(receiver.error());
    prepared.receivers.push_back(std::move(*receiver));
  }
  prepared.plan = std::move(plan);
  return prepared;
}

}  // namespace

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() const& {
  return prepare_plan(*this);
}

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() && {
  return prepare_plan(std::move(*this));
}

}  // namespace zelk_exchange
