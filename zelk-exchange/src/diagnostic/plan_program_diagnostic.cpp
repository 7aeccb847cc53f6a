// Decoding exchange programs word by word.
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"

#include <fmt/format.h>

#include "zelk_exchange/exchange_words.h"
#include "zelk_support/check.h"

namespace zelk_exchange::diagnostic {
namespace {

struct Decoded {
  DecodedInstructionKind kind;
  std::uint32_t cycles = 0;
  std::uint32_t word_count = 1;
};

Decoded decode_word(std::uint32_t w, std::optional<std::uint32_t> next) {
  using S = IncomingControlStream;
  const auto control_bits = [](std::uint32_t word) {
    return static_cast<std::uint8_t>(send_control(word));
  };
  switch (word_kind(w)) {
    case WordKind::End:
      return {DecodedReturn{}, 0};
    case WordKind::Delay:
      return {DecodedDelay{}, delay_cycles(w)};
    case WordKind::XpicControl:
      return {DecodedControl{{S::Xpic, xpic_value(w)}}, xpic_delay(w)};
    case WordKind::PicControl:
      return {DecodedControl{{S::Pic, pic_value(w)}}, pic_delay(w)};
    case WordKind::Sendpicp: {
      const std::uint32_t x = *next;  // the caller rejects a truncated SENDPICP
      const DecodedSend send{
          .controls = {{S::Xpic, sendpicp_xpic_value(x)}, {S::Pic, sendpicp_pic_value(w, x)}},
          .count = send_items(w),
          .operand = send_address_field(w),
          .control = control_bits(w),
          .encoding = SendEncoding::Sendpicp,
      };
      return {send, send.count, 2};
    }
    case WordKind::SendWithControl: {
      const DecodedSend send{
          .controls = {{carries_pic_control(w) ? S::Pic : S::Xpic, carried_control_value(w)}},
          .count = send_items(w),
          .operand = extract(w, word_field::carried_pic_low),
          .control = std::nullopt,
          .encoding = SendEncoding::WithControl,
      };
      return {send, send.count};
    }
    case WordKind::InitialSend: {
      const DecodedSend send{.controls = {},
                             .count = send_items(w),
                             .operand = send_address_field(w),
                             .control = control_bits(w),
                             .encoding = SendEncoding::Initial};
      return {send, send.count};
    }
    case WordKind::ContinuationSend: {
      const DecodedSend send{.controls = {},
                             .count = continuation_items(w),
                             .operand = extract(w, word_field::continuation_operand),
                             .control = control_bits(w),
                             .encoding = SendEncoding::Continuation};
      return {send, send.count};
    }
    case WordKind::RowEntry:
      return {DecodedRowEntry{static_cast<std::uint8_t>(extract(w, word_field::row_entry_operand))},
              0};
    case WordKind::Unknown:
      return {DecodedUnknown{w}, 0};
  }
  zelk_support::unreachable("unknown word kind");
}

}  // namespace

SendControls::SendControls(std::initializer_list<IncomingControl> controls) {
  zelk_support::check(controls.size() <= items_.size(), "a send carries at most two controls");
  for (const IncomingControl& c : controls) items_[size_++] = c;
}

std::string debug_string(const IncomingControl& control) {
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}",
                     control.stream == IncomingControlStream::Pic ? "Pic" : "Xpic", control.value);
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base) {
  PlanProgramDiagnostic diagnostic;
  diagnostic.words = static_cast<std::uint32_t>(words.size());
  diagnostic.instructions.reserve(words.size());
  std::uint32_t cycle = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    std::optional<std::uint32_t> next;
    if (is_sendpicp(w)) {
      if (i + 1 >= words.size()) {
        return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      }
      next = words[i + 1];
    }
    Decoded decoded = decode_word(w, next);
    const std::uint64_t end = std::uint64_t{cycle} + decoded.cycles;
    if (end > UINT32_MAX) {
      return std::unexpected(ExchangeError::schedule("diagnostic event horizon overflow"));
    }
    std::optional<std::uint32_t> address;
    if (base) {
      const std::uint64_t a = std::uint64_t{*base} + 4 * std::uint64_t{i};
      if (a > UINT32_MAX) {
        return std::unexpected(ExchangeError::schedule("diagnostic row address overflow"));
      }
      address = static_cast<std::uint32_t>(a);
    }
    diagnostic.instructions.push_back(DecodedPlanInstruction{
        .kind = std::move(decoded.kind),
        .address = address,
        .word_index = static_cast<std::uint32_t>(i),
        .start = cycle,
        .end = static_cast<std::uint32_t>(end),
    });
    cycle = static_cast<std::uint32_t>(end);
    i += decoded.word_count;
  }
  diagnostic.cycles = cycle;
  return diagnostic;
}

}  // namespace zelk_exchange::diagnostic
