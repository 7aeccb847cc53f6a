// Display texts of TileLoweringError.
#include "zelk_codegen/tile/tile_lowering_error.h"

#include <fmt/format.h>

namespace zelk_codegen::tile {
namespace {

using E = TileLoweringError;
using zelk_support::debug_string;

// One overload per variant: a new variant without a text does not compile.
std::string text(const E::Kernel& e) { return e.error.message(); }
// Forwards the wrapped error's own text unchanged, adding no tile or phase context.
std::string text(const E::ExchangeDiagnostic& e) { return e.error.message(); }
// The parameter is unnamed because its type alone selects this overload.
std::string text(const E::UnknownExchange&) {
  return "tile schedule refers to an unknown exchange phase";
}
std::string text(const E::MissingExchangeRow& e) {
  return fmt::format("exchange phase has no row for tile {}", e.tile);
}
std::string text(const E::NestedRepeat&) {
  return "nested finalized repeats are not yet supported";
}
std::string text(const E::Overflow&) { return "tile-program address arithmetic overflowed"; }
std::string text(const E::InvalidRepeat&) {
  return "repeat iterated input has no placed first block";
}
// Order matters: execution 4 and scheduled 6 give "has 4 tiles, fewer than the 6"; nothing here
// compares the two.
std::string text(const E::MissingExecutionTiles& e) {
  return fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", e.execution,
                     e.scheduled);
}
// `{:x}` prints no prefix, so the literal 0x must stay in the text.
std::string text(const E::ExchangeCodeMemory& e) {
  return fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}",
                     e.start, e.end, e.limit);
}
// Arguments follow the placeholders by position, so two swapped integer fields could still compile
// and mislabel the addresses.
std::string text(const E::ExchangeRowDataConflict& e) {
  return fmt::format(
      "tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data at "
      "0x{:x}",
      e.tile, debug_string(e.phase), e.row_address, e.transfer, debug_string(e.kind),
      e.data_address);
}
// Each side reads shard+offset, with offsets and the byte count in decimal, unlike the hex
// addresses above.
std::string text(const E::InvalidLocalCopy& e) {
  return fmt::format("tile {} local copy {}+{} -> {}+{} has invalid addresses or byte count {}",
                     e.tile, debug_string(e.source_shard), e.source_offset,
                     debug_string(e.destination_shard), e.destination_offset, e.bytes);
}

}  // namespace

std::string TileLoweringError::message() const {
  // The generic lambda is needed because an overload set cannot be passed to std::visit by name;
  // overload resolution then runs per alternative.
  return std::visit([](const auto& e) { return text(e); }, variant());
}

}  // namespace zelk_codegen::tile
