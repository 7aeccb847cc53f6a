// Display texts of ExchangeLoweringError.
#include "zelk_codegen/exchange/exchange_lowering_error.h"

#include <fmt/format.h>

namespace zelk_codegen::exchange {
namespace {

using E = ExchangeLoweringError;

// One overload per variant: a new variant without a text does not compile.
std::string text(const E::Exchange& e) { return e.error.message(); }
// Like the overload above, passes the wrapped error's message on without a prefix.
std::string text(const E::Storage& e) { return e.error.message(); }
std::string text(const E::UnplacedShard&) { return "exchange refers to an unplaced shard"; }
std::string text(const E::InvalidDestination&) { return "exchange destination is not writable"; }
// A payload of zero bytes gets this text as well as one that is not a multiple of a word.
std::string text(const E::UnalignedPayload&) {
  return "exchange payload is not a nonempty whole number of words";
}
std::string text(const E::SizeMismatch&) {
  return "exchange source and destination byte counts differ";
}
std::string text(const E::Overflow&) { return "exchange address arithmetic overflowed"; }
std::string text(const E::IncompatibleRepeatRows& e) {
  return fmt::format("structured-repeat exchange incompatibility: {}", e.text);
}
// For tile 7 the text reads "exchange diagnostic refers to missing tile 7".
std::string text(const E::DiagnosticTile& e) {
  return fmt::format("exchange diagnostic refers to missing tile {}", e.tile);
}
std::string text(const E::InvalidSnapshot& e) {
  return fmt::format("invalid exchange-schedule snapshot: {}", e.text);
}
// Adds the prefix to a text that the phase validation has already formatted, such as "phase 4 has
// 3 active entries for 8 tiles".
std::string text(const E::Invariant& e) {
  return fmt::format("exchange-schedule invariant failed: {}", e.text);
}

}  // namespace

// `std::visit` calls the generic lambda with the active alternative, and overload resolution on
// its type picks the text.
std::string ExchangeLoweringError::message() const {
  return std::visit([](const auto& e) { return text(e); }, variant());
}

}  // namespace zelk_codegen::exchange
