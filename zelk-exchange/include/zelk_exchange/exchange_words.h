// Exchange instruction words: the nine-word row, the word kinds and the word-level operations.
// Every bit layout is described once, as `WordPattern` and `BitField` data; the constructors and
// readers below are derived from those descriptions and cost nothing beyond the bit operations.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_support/check.h"

namespace zelk_exchange {

/// The fixed-size template of one transfer endpoint: row entry first, the end word at a position
/// from 1 to 8, zero words after it.
using Row = std::array<std::uint32_t, 9>;

inline constexpr std::uint32_t end_word = 0x43A00000;
inline constexpr std::uint32_t row_entry_word = 0x41800003;

// Bit fields and word patterns

/// `width` bits of a 32-bit instruction word, starting at bit `shift`.
struct BitField {
  unsigned shift = 0;
  unsigned width = 0;
};
constexpr std::uint32_t mask(BitField f) {
  return static_cast<std::uint32_t>(((std::uint64_t{1} << f.width) - 1) << f.shift);
}
constexpr std::uint32_t extract(std::uint32_t word, BitField f) {
  return (word & mask(f)) >> f.shift;
}
/// The caller range-checks `value`; a value that does not fit is a bug, not an input error.
constexpr std::uint32_t insert(std::uint32_t word, BitField f, std::uint32_t value) {
  return (word & ~mask(f)) | ((value << f.shift) & mask(f));
}
/// Whether `value` fits the field without loss.
constexpr bool fits(BitField f, std::uint32_t value) {
  return (value & ~(mask(f) >> f.shift)) == 0;
}

/// The fields of every word kind. Size fields hold n − 1 and delay fields d − 1.
namespace word_field {
inline constexpr BitField row_entry_operand{0, 8};
inline constexpr BitField delay_length{0, 19};  ///< delay: cycles − 1
inline constexpr BitField pic_delay{19, 7};     ///< PIC control: d − 1
inline constexpr BitField pic_value{0, 19};     ///< PIC control: the 19-bit value
inline constexpr BitField pic_pointer{0, 18};   ///< PIC control: the receive pointer bits
inline constexpr BitField xpic_delay{14, 12};   ///< XPIC control: d − 1
inline constexpr BitField xpic_value{0, 14};    ///< XPIC control: the 14-bit value
inline constexpr BitField xpic_source{0, 13};   ///< XPIC value: the source tile's physical id
/// Initial send, send with one control, SENDPICP first word: items − 1. Continuation send: the
/// low six bits of items − 1.
inline constexpr BitField send_size{21, 6};
inline constexpr BitField continuation_size_high{14, 6};  ///< continuation: (items − 1) >> 6
inline constexpr BitField send_address{3, 18};  ///< initial send, SENDPICP first word: items
inline constexpr BitField send_control{0, 3};   ///< initial, continuation, SENDPICP first word
/// What a decoder reports as the operand of a continuation send (zero in every word we build).
inline constexpr BitField continuation_operand{3, 11};
inline constexpr BitField carried_is_pic{19, 1};     ///< send with one control: s
inline constexpr BitField carried_value_bit{18, 1};  ///< send with one control: b
inline constexpr BitField carried_pic_low{0, 18};    ///< send with one control: PIC bits 17..0
inline constexpr BitField carried_xpic_low{0, 13};   ///< send with one control: XPIC bits 12..0
inline constexpr BitField sendpicp_pic_high{27, 1};  ///< SENDPICP first word: PIC value bit 18
inline constexpr BitField sendpicp_xpic{18, 14};     ///< SENDPICP second word: XPIC value
inline constexpr BitField sendpicp_pic_low{0, 18};   ///< SENDPICP second word: PIC bits 17..0
}  // namespace word_field

/// A word matches when `(word & mask) == value`.
struct WordPattern {
  std::uint32_t mask = 0;
  std::uint32_t value = 0;
};
constexpr bool matches(std::uint32_t word, WordPattern p) { return (word & p.mask) == p.value; }

namespace word_pattern {
inline constexpr WordPattern end{0xFFFFFFFF, end_word};
inline constexpr WordPattern delay{0xFFF80000, 0x40A00000};  ///< 0x40A00000..=0x40A7FFFF
inline constexpr WordPattern xpic_control{0xFC000000, 0x64000000};
inline constexpr WordPattern pic_control{0xFC000000, 0x60000000};
/// A PIC control whose value is a receive pointer (value bit 18 clear), not a format marker.
inline constexpr WordPattern pic_pointer_control{0xFC040000, 0x60000000};
inline constexpr WordPattern sendpicp{0xF0000000, 0xF0000000};  ///< first word, >= 0xF0000000
inline constexpr WordPattern send_with_control{0xF8100000, 0x70100000};
inline constexpr WordPattern initial_send{0xF8000000, 0x78000000};  ///< 0x78000000..=0x7FFFFFFF
inline constexpr WordPattern continuation_send{0xF8100000, 0x70000000};
inline constexpr WordPattern row_entry{0xFFFFFF00, 0x41800000};
}  // namespace word_pattern

// Limits and control values

inline constexpr std::uint32_t max_delay_cycles = 0x80000;  ///< one delay word
inline constexpr std::uint32_t max_pic_delay = 128;         ///< d of a PIC control
inline constexpr std::uint32_t max_xpic_delay = 4096;       ///< d of an XPIC control
inline constexpr std::uint32_t max_send_items = 64;         ///< initial, with control, SENDPICP
inline constexpr std::uint32_t max_continuation_items = 4096;
inline constexpr std::uint32_t max_address_field = 0x3FFFF;  ///< 18-bit send address, in items

/// XPIC value bits 12..0: the physical id of the source tile, or the teardown value.
inline constexpr std::uint32_t xpic_source_mask = 0x1FFF;
/// XPIC source value that stops the receive multiplexer.
inline constexpr std::uint32_t xpic_teardown = 0x640;
/// XPIC value bit 13: the stream is paired.
inline constexpr std::uint32_t xpic_paired_bit = 0x2000;
inline constexpr std::uint32_t paired_xpic_teardown = xpic_paired_bit | xpic_teardown;

/// PIC value bit 18: the value is a paired-format marker (1 or 2 start, 0 end), not a pointer.
inline constexpr std::uint32_t pic_format_marker_bit = 0x40000;
/// PIC value bits 17..0: a receive pointer in words, or a format marker's direction class.
inline constexpr std::uint32_t pic_pointer_mask = 0x3FFFF;
/// The PIC value that ends a paired-format stream.
inline constexpr std::uint32_t pic_format_end = pic_format_marker_bit;
/// The PIC value that starts a paired-format stream in direction class `direction` (1 or 2).
constexpr std::uint32_t pic_format_start(std::uint32_t direction) {
  return pic_format_marker_bit | direction;
}

/// Send-control bit 2: items of 8 bytes sent by a tile pair.
inline constexpr std::uint32_t paired_send_control_bit = 4;
/// Send-control bits 1..0: the direction class (1, 2, or 3 for both directions).
inline constexpr std::uint32_t send_direction_mask = 3;

constexpr bool is_xpic_teardown(std::uint32_t xpic_value) {
  return (xpic_value & xpic_source_mask) == xpic_teardown;
}
constexpr bool is_paired_xpic(std::uint32_t xpic_value) {
  return (xpic_value & xpic_paired_bit) != 0;
}
constexpr bool is_pic_format_marker(std::uint32_t pic_value) {
  return (pic_value & pic_format_marker_bit) != 0;
}
/// The tile byte address that a receive-pointer PIC value stores to.
constexpr std::uint32_t pic_pointer_address(std::uint32_t pic_value) {
  return (pic_value & pic_pointer_mask) << 2;
}

// Word kinds

/// Declared in the order in which `word_kind` tests the patterns (first match wins).
enum class WordKind : std::uint8_t {
  End,
  Delay,
  XpicControl,
  PicControl,
  Sendpicp,  ///< the first word of the two-word SENDPICP
  SendWithControl,
  InitialSend,
  ContinuationSend,
  RowEntry,
  Unknown,
};

constexpr bool is_end_word(std::uint32_t w) { return matches(w, word_pattern::end); }
constexpr bool is_delay(std::uint32_t w) { return matches(w, word_pattern::delay); }
constexpr bool is_xpic_control(std::uint32_t w) { return matches(w, word_pattern::xpic_control); }
constexpr bool is_pic_control(std::uint32_t w) { return matches(w, word_pattern::pic_control); }
/// A SENDPICP first word; its second word follows it.
constexpr bool is_sendpicp(std::uint32_t w) { return matches(w, word_pattern::sendpicp); }
constexpr bool is_send_with_control(std::uint32_t w) {
  return matches(w, word_pattern::send_with_control);
}
constexpr bool is_initial_send(std::uint32_t w) { return matches(w, word_pattern::initial_send); }
constexpr bool is_continuation_send(std::uint32_t w) {
  return matches(w, word_pattern::continuation_send);
}
constexpr bool is_row_entry(std::uint32_t w) { return matches(w, word_pattern::row_entry); }

/// The kind of one word taken on its own. O(1).
constexpr WordKind word_kind(std::uint32_t w) {
  if (is_end_word(w)) return WordKind::End;
  if (is_delay(w)) return WordKind::Delay;
  if (is_xpic_control(w)) return WordKind::XpicControl;
  if (is_pic_control(w)) return WordKind::PicControl;
  if (is_sendpicp(w)) return WordKind::Sendpicp;
  if (is_send_with_control(w)) return WordKind::SendWithControl;
  if (is_initial_send(w)) return WordKind::InitialSend;
  if (is_continuation_send(w)) return WordKind::ContinuationSend;
  if (is_row_entry(w)) return WordKind::RowEntry;
  return WordKind::Unknown;
}

// Constructors. Arguments out of range are bugs of the caller (status 101), never input errors:
// callers that take values from input test them against the limits above first.

namespace detail {
constexpr void require(bool ok, const char* what) {
  if (!ok) zelk_support::fail(what);
}
}  // namespace detail

/// A delay of `cycles` cycles, 1..=max_delay_cycles.
constexpr std::uint32_t delay_word(std::uint32_t cycles) {
  detail::require(cycles >= 1 && cycles <= max_delay_cycles, "delay cycles out of range");
  return insert(word_pattern::delay.value, word_field::delay_length, cycles - 1);
}
/// A PIC control taking `delay` cycles (1..=128), effective at its end, with a 19-bit value.
constexpr std::uint32_t pic_control_word(std::uint32_t delay, std::uint32_t value) {
  detail::require(delay >= 1 && delay <= max_pic_delay, "PIC delay out of range");
  detail::require(fits(word_field::pic_value, value), "PIC value out of range");
  return insert(insert(word_pattern::pic_control.value, word_field::pic_delay, delay - 1),
                word_field::pic_value, value);
}
/// An XPIC control taking `delay` cycles (1..=4096), effective at its end, with a 14-bit value.
constexpr std::uint32_t xpic_control_word(std::uint32_t delay, std::uint32_t value) {
  detail::require(delay >= 1 && delay <= max_xpic_delay, "XPIC delay out of range");
  detail::require(fits(word_field::xpic_value, value), "XPIC value out of range");
  return insert(insert(word_pattern::xpic_control.value, word_field::xpic_delay, delay - 1),
                word_field::xpic_value, value);
}
/// The PIC or XPIC control `control` with its delay replaced by `delay` (its value kept).
constexpr std::uint32_t retimed_control_word(std::uint32_t control, std::uint32_t delay) {
  if (is_pic_control(control))
    return pic_control_word(delay, extract(control, word_field::pic_value));
  detail::require(is_xpic_control(control), "retimed word is not a PIC or XPIC control");
  return xpic_control_word(delay, extract(control, word_field::xpic_value));
}

/// An initial send of `items` (1..=64) from the 18-bit item address `address_field`, with the
/// three send-control bits `control`.
constexpr std::uint32_t initial_send_word(std::uint32_t items, std::uint32_t address_field,
                                          std::uint32_t control) {
  detail::require(items >= 1 && items <= max_send_items, "initial send size out of range");
  detail::require(address_field <= max_address_field, "send address field out of range");
  detail::require(control <= 7, "send control out of range");
  std::uint32_t w = insert(word_pattern::initial_send.value, word_field::send_size, items - 1);
  w = insert(w, word_field::send_address, address_field);
  return insert(w, word_field::send_control, control);
}
/// A continuation send of `items` (1..=4096) with the send-control bits `control`.
constexpr std::uint32_t continuation_send_word(std::uint32_t items, std::uint32_t control) {
  detail::require(items >= 1 && items <= max_continuation_items,
                  "continuation send size out of range");
  detail::require(control <= 7, "send control out of range");
  std::uint32_t w = insert(word_pattern::continuation_send.value, word_field::send_size, items - 1);
  w = insert(w, word_field::continuation_size_high, (items - 1) >> 6);
  return insert(w, word_field::send_control, control);
}
/// A send of `items` (1..=64) that also sets the PIC control `pic_value` (19 bits) one cycle
/// after it is issued.
constexpr std::uint32_t send_with_pic_control_word(std::uint32_t items, std::uint32_t pic_value) {
  detail::require(items >= 1 && items <= max_send_items, "send size out of range");
  detail::require(fits(word_field::pic_value, pic_value), "PIC value out of range");
  std::uint32_t w = insert(word_pattern::send_with_control.value, word_field::send_size, items - 1);
  w = insert(w, word_field::carried_is_pic, 1);
  w = insert(w, word_field::carried_value_bit, pic_value >> 18);
  return insert(w, word_field::carried_pic_low, pic_value);
}
/// A send of `items` (1..=64) that also sets the XPIC control `xpic_value` (14 bits) one cycle
/// after it is issued.
constexpr std::uint32_t send_with_xpic_control_word(std::uint32_t items, std::uint32_t xpic_value) {
  detail::require(items >= 1 && items <= max_send_items, "send size out of range");
  detail::require(fits(word_field::xpic_value, xpic_value), "XPIC value out of range");
  std::uint32_t w = insert(word_pattern::send_with_control.value, word_field::send_size, items - 1);
  w = insert(w, word_field::carried_value_bit, xpic_value >> 13);
  return insert(w, word_field::carried_xpic_low, xpic_value);
}

/// The two words of a SENDPICP, in program order.
struct SendpicpWords {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const SendpicpWords&, const SendpicpWords&) = default;
};
/// A SENDPICP: a send of `items` (1..=64) from item address `address_field` with send-control
/// bits `control` (both 0 for a control-only SENDPICP), setting the PIC control `pic_value`
/// (19 bits) and the XPIC control `xpic_value` (14 bits) one cycle after it is issued. It must
/// start at an even word index of its program.
constexpr SendpicpWords sendpicp_words(std::uint32_t items, std::uint32_t address_field,
                                       std::uint32_t control, std::uint32_t pic_value,
                                       std::uint32_t xpic_value) {
  detail::require(items >= 1 && items <= max_send_items, "SENDPICP size out of range");
  detail::require(address_field <= max_address_field, "send address field out of range");
  detail::require(control <= 7, "send control out of range");
  detail::require(fits(word_field::pic_value, pic_value), "PIC value out of range");
  detail::require(fits(word_field::xpic_value, xpic_value), "XPIC value out of range");
  std::uint32_t first = insert(word_pattern::sendpicp.value, word_field::send_size, items - 1);
  first = insert(first, word_field::sendpicp_pic_high, pic_value >> 18);
  first = insert(first, word_field::send_address, address_field);
  first = insert(first, word_field::send_control, control);
  std::uint32_t second = insert(0, word_field::sendpicp_xpic, xpic_value);
  second = insert(second, word_field::sendpicp_pic_low, pic_value);
  return {first, second};
}

// The placeholder source control of a point-to-point receiver row and the teardown, as they appear
// in encoded programs.
static_assert(xpic_control_word(113, 0) == 0x641C0000);
static_assert(xpic_control_word(1, xpic_teardown) == 0x64000640);

// Readers. Each reads its field without testing the kind; the caller knows the kind.

/// Delay: its cycles.
constexpr std::uint32_t delay_cycles(std::uint32_t w) {
  return extract(w, word_field::delay_length) + 1;
}
/// PIC control: its d (cycles, 1..=128).
constexpr std::uint32_t pic_delay(std::uint32_t w) { return extract(w, word_field::pic_delay) + 1; }
/// XPIC control: its d (cycles, 1..=4096).
constexpr std::uint32_t xpic_delay(std::uint32_t w) {
  return extract(w, word_field::xpic_delay) + 1;
}
/// PIC control: its 19-bit value.
constexpr std::uint32_t pic_value(std::uint32_t w) { return extract(w, word_field::pic_value); }
/// XPIC control: its 14-bit value.
constexpr std::uint32_t xpic_value(std::uint32_t w) { return extract(w, word_field::xpic_value); }
/// Initial send, send with one control, SENDPICP first word: items sent (1..=64).
constexpr std::uint32_t send_items(std::uint32_t w) {
  return extract(w, word_field::send_size) + 1;
}
/// Continuation send: items sent (1..=4096).
constexpr std::uint32_t continuation_items(std::uint32_t w) {
  return extract(w, word_field::send_size) + (extract(w, word_field::continuation_size_high) << 6) +
         1;
}
/// Initial send, SENDPICP first word: the 18-bit source address in items.
constexpr std::uint32_t send_address_field(std::uint32_t w) {
  return extract(w, word_field::send_address);
}
/// Initial send, continuation send, SENDPICP first word: the three send-control bits.
constexpr std::uint32_t send_control(std::uint32_t w) {
  return extract(w, word_field::send_control);
}
/// Initial send, continuation send, SENDPICP first word: whether it is a paired send.
constexpr bool is_paired_send(std::uint32_t w) { return (w & paired_send_control_bit) != 0; }
/// Send with one control: whether the control is a PIC control (else XPIC).
constexpr bool carries_pic_control(std::uint32_t w) {
  return extract(w, word_field::carried_is_pic) != 0;
}
/// Send with one control: the carried control's value (19 bits for PIC, 14 for XPIC).
constexpr std::uint32_t carried_control_value(std::uint32_t w) {
  const std::uint32_t b = extract(w, word_field::carried_value_bit);
  if (carries_pic_control(w)) return b << 18 | extract(w, word_field::carried_pic_low);
  return b << 13 | extract(w, word_field::carried_xpic_low);
}
/// SENDPICP: the XPIC value, from the second word.
constexpr std::uint32_t sendpicp_xpic_value(std::uint32_t second) {
  return extract(second, word_field::sendpicp_xpic);
}
/// SENDPICP: the PIC value, bit 18 from the first word and bits 17..0 from the second.
constexpr std::uint32_t sendpicp_pic_value(std::uint32_t first, std::uint32_t second) {
  return extract(first, word_field::sendpicp_pic_high) << 18 |
         extract(second, word_field::sendpicp_pic_low);
}

/// The cycles that one word takes, taken on its own: delay n; PIC and XPIC control d; initial,
/// continuation and one-control sends and SENDPICP first words n; everything else 0 (a SENDPICP
/// second word is classified by its own bits).
constexpr std::uint32_t word_cycles(std::uint32_t w) {
  switch (word_kind(w)) {
    case WordKind::Delay:
      return delay_cycles(w);
    case WordKind::XpicControl:
      return xpic_delay(w);
    case WordKind::PicControl:
      return pic_delay(w);
    case WordKind::Sendpicp:
    case WordKind::SendWithControl:
    case WordKind::InitialSend:
      return send_items(w);
    case WordKind::ContinuationSend:
      return continuation_items(w);
    case WordKind::End:
    case WordKind::RowEntry:
    case WordKind::Unknown:
      return 0;
  }
  zelk_support::unreachable("unknown word kind");
}

// Word-level operations

/// Sets the send-control bits (2..0) of every initial send, continuation send and addressed
/// SENDPICP first word of `row` to `control`. Errors: Schedule "send control" when control is
/// outside 1..=7, Schedule "sender payload" when no word takes it; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_sender_control(Row& row, std::uint8_t control);

/// Writes the source byte address into the row's first initial send (in items of 4 bytes, or of 8
/// for a paired send). Errors: Address with `address` when there is no initial send, the address
/// is misaligned for the unit or does not fit 18 bits; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(Row& row,
                                                                      std::uint32_t address);

/// How a control is emitted to take effect at a given cycle: `wait` cycles of delays first, then
/// `word`, the control retimed to take the rest of the gap.
struct RetimedControl {
  std::uint32_t wait = 0;
  std::uint32_t word = 0;
  friend bool operator==(const RetimedControl&, const RetimedControl&) = default;
};
/// The PIC or XPIC control `control` emitted after words that end at `cursor` so that it takes
/// effect at `cycle`: the control's delay field takes the whole gap when it reaches that far (128
/// cycles for PIC, 4096 for XPIC); only the rest is waited for before it. Errors: Schedule
/// "receive event order" when cycle < cursor, "receive control issue interval" when they are
/// equal, "receive timed event" when `control` is neither a PIC nor an XPIC control.
[[nodiscard]] inline std::expected<RetimedControl, ExchangeError> retime_control(
    std::uint32_t control, std::uint32_t cursor, std::uint32_t cycle) {
  if (cycle < cursor) return std::unexpected(ExchangeError::schedule("receive event order"));
  if (cycle == cursor) {
    return std::unexpected(ExchangeError::schedule("receive control issue interval"));
  }
  std::uint32_t reach = 0;
  if (is_pic_control(control)) {
    reach = max_pic_delay;
  } else if (is_xpic_control(control)) {
    reach = max_xpic_delay;
  } else {
    return std::unexpected(ExchangeError::schedule("receive timed event"));
  }
  const std::uint32_t gap = cycle - cursor;
  const std::uint32_t wait = gap > reach ? gap - reach : 0;
  return RetimedControl{.wait = wait, .word = retimed_control_word(control, gap - wait)};
}

/// Writes the destination byte address into a receiver row: into the second word of the first
/// SENDPICP that carries a receive pointer (its PIC value bit 18 clear; a SENDPICP with the bit
/// set is skipped with its second word) or into the first receive-pointer PIC control, whichever
/// comes first; the pointer holds the address in words, the control keeps its delay. Errors:
/// Address with `address` when it is not a multiple of 4, does not fit the 18-bit pointer (above
/// 0xFFFFC) or the row has neither word; Schedule "truncated SENDPICP payload" when that SENDPICP
/// is the row's last word. The row is unchanged on failure.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(Row& row,
                                                                        std::uint32_t address);

/// The address-free form of `words` (same length): send addresses and PIC receive pointers
/// cleared, everything else as it is. Used to recognise rows that differ only in addresses.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);
/// The same form written over `out`, whose buffer is kept for the next row.
void normalize_exchange_address_words(std::span<const std::uint32_t> words,
                                      std::vector<std::uint32_t>& out);

}  // namespace zelk_exchange
