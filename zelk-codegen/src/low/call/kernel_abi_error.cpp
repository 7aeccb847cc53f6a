// Display texts of KernelAbiError.
#include "zelk_codegen/low/call/kernel_abi_error.h"

#include <fmt/format.h>

namespace zelk_codegen::low::call {
namespace {

// One overload per variant: a new variant without a text does not compile.
std::string text(const KernelAbiError::RequirementMismatch&) {
  return "kernel requirements do not match the tile-kernel family";
}
// The bounds are fixed in the text and not carried by the error, so a change of the accepted range
// needs a change here too.
std::string text(const KernelAbiError::Fp8Scale& e) {
  return fmt::format("FP8 hardware scale {} is outside -32..=31", e.scale);
}
// The actual count comes first: 3 operands against an ABI of 4 read "has 3 pointer operands, ABI
// requires 4".
std::string text(const KernelAbiError::PointerArity& e) {
  return fmt::format("kernel run has {} pointer operands, ABI requires {}", e.actual, e.expected);
}
std::string text(const KernelAbiError::FragmentedOperand& e) {
  return fmt::format("kernel operand {} is fragmented into multiple views", e.operand);
}
std::string text(const KernelAbiError::Unavailable& e) {
  return fmt::format("kernel {} has no device implementation",
                     zelk_support::debug_string(e.kernel));
}
std::string text(const KernelAbiError::MissingGemmRows&) {
  return "GEMM output view does not have a matrix row axis";
}
std::string text(const KernelAbiError::ElementCountOverflow&) {
  return "kernel element count overflowed";
}
// The divisor comes before the count: a count of 10 with divisor 4 ends in "divisible by 4, got
// 10".
std::string text(const KernelAbiError::UnsupportedElementCount& e) {
  return fmt::format("kernel {} requires an element count divisible by {}, got {}", e.symbol,
                     e.divisor, e.count);
}

}  // namespace

// The generic lambda is instantiated for each alternative, so overload resolution picks the text
// at compile time and no default branch is needed.
std::string KernelAbiError::message() const {
  return std::visit([](const auto& e) { return text(e); }, variant());
}

}  // namespace zelk_codegen::low::call
