// Decoding exchange programs word by word.
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"

#include <fmt/format.h>

#include "zelk_support/check.h"

namespace zelk_exchange::diagnostic {
namespace {

struct Decoded {
  DecodedInstructionKind kind;
  std::uint32_t cycles = 0;
  std::uint32_t word_count = 1;
};

// The tests run in the order of the word table (end word, delay, XPIC, PIC, SENDPICP, send with
// one control, initial send, continuation send, row entry): the initial send is recognised by a
// range that also holds the send with one control, so the order matters here.
Decoded decode_word(std::uint32_t w, std::optional<std::uint32_t> next) {
  if (w == 0x43A00000) return {DecodedReturn{}, 0};
  if (w >= 0x40A00000 && w <= 0x40A7FFFF) return {DecodedDelay{}, (w & 0x7FFFF) + 1};
  if ((w & 0xFC000000) == 0x64000000) {
    return {DecodedControl{{IncomingControlStream::Xpic, w & 0x3FFF}}, ((w >> 14) & 0xFFF) + 1};
  }
  if ((w & 0xFC000000) == 0x60000000) {
    return {DecodedControl{{IncomingControlStream::Pic, w & 0x7FFFF}}, ((w >> 19) & 0x7F) + 1};
  }
  if (w >= 0xF0000000) {
    const std::uint32_t x = *next;  // the caller rejects a truncated SENDPICP
    const std::uint32_t count = ((w >> 21) & 63) + 1;
    DecodedSend send{
        .controls = {{IncomingControlStream::Xpic, x >> 18},
                     {IncomingControlStream::Pic, (x & 0x3FFFF) | ((w >> 27) & 1) << 18}},
        .count = count,
        .operand = (w >> 3) & 0x3FFFF,
        .control = static_cast<std::uint8_t>(w & 7),
        .encoding = SendEncoding::Sendpicp,
    };
    return {send, count, 2};
  }
  if ((w & 0xF8100000) == 0x70100000) {
    const IncomingControl control =
        (w & (1u << 19)) != 0
            ? IncomingControl{IncomingControlStream::Pic, w & 0x7FFFF}
            : IncomingControl{IncomingControlStream::Xpic, (w & 0x1FFF) | ((w >> 18) & 1) << 13};
    const std::uint32_t count = ((w >> 21) & 63) + 1;
    return {DecodedSend{.controls = {control},
                        .count = count,
                        .operand = w & 0x3FFFF,
                        .control = std::nullopt,
                        .encoding = SendEncoding::WithControl},
            count};
  }
  if (w >= 0x78000000 && w <= 0x7FFFFFFF) {
    const std::uint32_t count = ((w >> 21) & 63) + 1;
    return {DecodedSend{.controls = {},
                        .count = count,
                        .operand = (w >> 3) & 0x3FFFF,
                        .control = static_cast<std::uint8_t>(w & 7),
                        .encoding = SendEncoding::Initial},
            count};
  }
  if ((w & 0xF8100000) == 0x70000000) {
    const std::uint32_t count = ((w >> 21) & 63) + ((w >> 14) & 63) * 64 + 1;
    return {DecodedSend{.controls = {},
                        .count = count,
                        .operand = (w >> 3) & 0x7FF,
                        .control = static_cast<std::uint8_t>(w & 7),
                        .encoding = SendEncoding::Continuation},
            count};
  }
  if ((w & 0xFFFFFF00) == 0x41800000) {
    return {DecodedRowEntry{static_cast<std::uint8_t>(w & 0xFF)}, 0};
  }
  return {DecodedUnknown{w}, 0};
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
    if (w >= 0xF0000000) {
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
