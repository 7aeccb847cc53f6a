// The exchange program decoder: words back into instructions with their cycles and addresses.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_support/inline_list.h"

namespace zelk_exchange::diagnostic {

/// Which receive control an incoming control sets: the receive pointer (PIC) or the receive
/// multiplexer (XPIC). The order is the tie-break of control lists sorted by (cycle, stream).
enum class IncomingControlStream : std::uint8_t { Pic = 0, Xpic = 1 };

/// One incoming control: the 19-bit PIC value or the 14-bit XPIC value.
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  friend auto operator<=>(const IncomingControl&, const IncomingControl&) = default;
};

/// The debug form, `IncomingControl { stream: Pic, value: 5 }`.
std::string debug_string(const IncomingControl& control);

inline constexpr char send_controls_full[] = "a send carries at most two controls";
/// The controls a send carries: none, one, or two for a SENDPICP (XPIC first, then PIC). Held
/// inline so that decoding allocates only the instruction list.
using SendControls = zelk_support::InlineList<IncomingControl, 2, send_controls_full>;

/// The word form of a decoded send.
enum class SendEncoding : std::uint8_t { Initial, Continuation, WithControl, Sendpicp };

struct DecodedSend {
  SendControls controls;
  std::uint32_t count = 0;  ///< items sent
  /// The word's address field: bits 20..3 (initial send, SENDPICP), 13..3 (continuation send) or
  /// 17..0 (send with one control).
  std::uint32_t operand = 0;
  std::optional<std::uint8_t> control;  ///< send-control bits; absent for a send with one control
  SendEncoding encoding = SendEncoding::Initial;

  friend bool operator==(const DecodedSend&, const DecodedSend&) = default;
};

struct DecodedDelay {
  friend bool operator==(const DecodedDelay&, const DecodedDelay&) = default;
};

/// A PIC or XPIC control word.
struct DecodedControl {
  IncomingControl control;
  friend bool operator==(const DecodedControl&, const DecodedControl&) = default;
};

struct DecodedRowEntry {
  std::uint8_t operand = 0;
  friend bool operator==(const DecodedRowEntry&, const DecodedRowEntry&) = default;
};

/// The end word.
struct DecodedReturn {
  friend bool operator==(const DecodedReturn&, const DecodedReturn&) = default;
};

struct DecodedUnknown {
  std::uint32_t word = 0;
  friend bool operator==(const DecodedUnknown&, const DecodedUnknown&) = default;
};

using DecodedInstructionKind = std::variant<DecodedSend, DecodedDelay, DecodedControl,
                                            DecodedRowEntry, DecodedReturn, DecodedUnknown>;

struct DecodedPlanInstruction {
  DecodedInstructionKind kind;
  std::optional<std::uint32_t> address;  ///< byte address of the first word, when a base is given
  std::uint32_t word_index = 0;          ///< position of the first word in the list
  std::uint32_t start = 0;               ///< cycle at which it starts
  std::uint32_t end = 0;                 ///< cycle at which it ends; end - start is its cost

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  ///< in word order
  std::uint32_t cycles = 0;  ///< end of the last instruction; 0 for an empty list
  std::uint32_t words = 0;   ///< number of input words

  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

/// Decodes a tile program or a row, word by word from cycle 0. With `base`, each instruction gets
/// the byte address base + 4 * its word index. One pass; allocates the instruction list.
/// Errors (Schedule): "truncated SENDPICP payload" when the list ends on a SENDPICP first word,
/// "diagnostic event horizon overflow" when the cycles exceed u32, "diagnostic row address
/// overflow" when an address exceeds u32; the first one met, at the word where it occurs.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base = std::nullopt);

/// The same decoding into `diagnostic`, whose instruction list keeps its room from one call to
/// the next, so that a caller decoding a program per tile allocates once. After an error its
/// contents are unspecified.
[[nodiscard]] std::expected<void, ExchangeError> diagnose_plan_program_into(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base,
    PlanProgramDiagnostic& diagnostic);

}  // namespace zelk_exchange::diagnostic
