// Decoding exchange programs word by word.
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"

#include <fmt/format.h>

#include <utility>

#include "zelk_exchange/exchange_words.h"
#include "zelk_support/check.h"

namespace zelk_exchange::diagnostic {
namespace {

// The cost and length of one decoded instruction.
struct Extent {
  // Cycles the instruction takes; zero for return, row-entry and unknown words, which leave the
  // cycle cursor where it is.
  std::uint32_t cycles = 0;
  // Program words consumed; only SENDPICP sets it to 2, so that its second word is not decoded as
  // an instruction.
  std::uint32_t word_count = 1;
};

// Decodes `w` (with `next`, the second word of a SENDPICP) into `kind`, constructed in place:
// decoding runs over every program of every phase, and moving variants through temporaries
// costs more than the decoding itself.
Extent decode_word(std::uint32_t w, std::uint32_t next, DecodedInstructionKind& kind) {
  using S = IncomingControlStream;
  // Fills `kind` and returns `count`, because a send costs one cycle per payload word; the cases
  // below use the result directly as the extent's cycles.
  const auto send = [&](SendControls controls, std::uint32_t count, std::uint32_t operand,
                        std::optional<std::uint8_t> control, SendEncoding encoding) {
    kind.emplace<DecodedSend>(DecodedSend{controls, count, operand, control, encoding});
    return count;
  };
  const auto control_bits = [](std::uint32_t word) {
    return static_cast<std::uint8_t>(send_control(word));
  };
  switch (word_kind(w)) {
    case WordKind::End:
      kind.emplace<DecodedReturn>();
      return {0};
    case WordKind::Delay:
      kind.emplace<DecodedDelay>();
      return {delay_cycles(w)};
    // A control word carries its own delay, so the decoded instruction ends at the cycle where the
    // control takes effect.
    case WordKind::XpicControl:
      kind.emplace<DecodedControl>(DecodedControl{{S::Xpic, xpic_value(w)}});
      return {xpic_delay(w)};
    case WordKind::PicControl:
      kind.emplace<DecodedControl>(DecodedControl{{S::Pic, pic_value(w)}});
      return {pic_delay(w)};
    // The XPIC value lies in the second word alone, while the PIC value is put together from both,
    // so `next` must be the real payload word here.
    case WordKind::Sendpicp:
      return {send({{S::Xpic, sendpicp_xpic_value(next)}, {S::Pic, sendpicp_pic_value(w, next)}},
                   send_items(w), send_address_field(w), control_bits(w), SendEncoding::Sendpicp),
              2};
    // This form has no send-control bits, hence nullopt. That differs from a control of 0, which
    // the tile check reads as a send without data.
    case WordKind::SendWithControl:
      return {send({{carries_pic_control(w) ? S::Pic : S::Xpic, carried_control_value(w)}},
                   send_items(w), extract(w, word_field::carried_pic_low), std::nullopt,
                   SendEncoding::WithControl)};
    case WordKind::InitialSend:
      return {
          send({}, send_items(w), send_address_field(w), control_bits(w), SendEncoding::Initial)};
    case WordKind::ContinuationSend:
      return {send({}, continuation_items(w), extract(w, word_field::continuation_operand),
                   control_bits(w), SendEncoding::Continuation)};
    case WordKind::RowEntry:
      kind.emplace<DecodedRowEntry>(
          DecodedRowEntry{static_cast<std::uint8_t>(extract(w, word_field::row_entry_operand))});
      return {0};
    // An unknown word is kept raw and is no error at this level; `check_tile_program` is what
    // rejects it.
    case WordKind::Unknown:
      kind.emplace<DecodedUnknown>(DecodedUnknown{w});
      return {0};
  }
  zelk_support::unreachable("unknown word kind");
}

}  // namespace

std::string debug_string(const IncomingControl& control) {
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}",
                     control.stream == IncomingControlStream::Pic ? "Pic" : "Xpic", control.value);
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base) {
  PlanProgramDiagnostic diagnostic;
  if (auto decoded = diagnose_plan_program_into(words, base, diagnostic); !decoded) {
    return std::unexpected(std::move(decoded).error());
  }
  return diagnostic;
}

// Fills the caller's diagnostic so that its list can be reused between programs. After an error it
// holds a partial decoding, with `cycles` still 0.
std::expected<void, ExchangeError> diagnose_plan_program_into(std::span<const std::uint32_t> words,
                                                              std::optional<std::uint32_t> base,
                                                              PlanProgramDiagnostic& diagnostic) {
  diagnostic.instructions.clear();
  diagnostic.cycles = 0;
  diagnostic.words = static_cast<std::uint32_t>(words.size());
  // No instruction takes less than one word, so this is an upper bound and the list does not grow
  // during the loop.
  diagnostic.instructions.reserve(words.size());
  std::uint32_t cycle = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    std::uint32_t next = 0;
    if (is_sendpicp(w)) {
      // A SENDPICP in the last position has no second word: with three words and i = 2, reading
      // words[3] would run past the span.
      if (i + 1 >= words.size()) {
        return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      }
      next = words[i + 1];
    }
    // On failure the caller drops the whole diagnostic, so the instruction can be filled in place.
    DecodedPlanInstruction& instruction = diagnostic.instructions.emplace_back();
    const Extent extent = decode_word(w, next, instruction.kind);
    // The sum is taken in 64 bits so that overflow shows: 4294967290 + 10 gives 4294967300, which
    // is refused instead of wrapping to 4.
    const std::uint64_t end = std::uint64_t{cycle} + extent.cycles;
    if (end > UINT32_MAX) {
      return std::unexpected(ExchangeError::schedule("diagnostic event horizon overflow"));
    }
    if (base) {
      // Words are four bytes apart: with a base of 0x1000, word 3 lies at 0x100C. Without a base,
      // no address is set.
      const std::uint64_t a = std::uint64_t{*base} + 4 * std::uint64_t{i};
      if (a > UINT32_MAX) {
        return std::unexpected(ExchangeError::schedule("diagnostic row address overflow"));
      }
      instruction.address = static_cast<std::uint32_t>(a);
    }
    // This indexes the program words, not the instruction list; the two drift apart by one after
    // each SENDPICP.
    instruction.word_index = static_cast<std::uint32_t>(i);
    instruction.start = cycle;
    instruction.end = static_cast<std::uint32_t>(end);
    cycle = instruction.end;
    // Decoding goes on to the end of the span; a return word does not stop it.
    i += extent.word_count;
  }
  diagnostic.cycles = cycle;
  return {};
}

}  // namespace zelk_exchange::diagnostic
