// The error type of the tile-kernel calling convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zelk_codegen/mid/operator_.h"
#include "zelk_support/debug.h"
#include "zelk_support/variant_error.h"

namespace zelk_codegen::low::call {

/// The variants of `KernelAbiError`, in declaration order, and its kinds.
struct KernelAbiErrorVariants {
  /// A kind's value is the position of its variant.
  enum class Kind : std::uint8_t {
    RequirementMismatch,
    Fp8Scale,
    PointerArity,
    FragmentedOperand,
    Unavailable,
    MissingGemmRows,
    ElementCountOverflow,
    UnsupportedElementCount,
  };

  using RequirementMismatch =
      zelk_support::DebugUnit<"RequirementMismatch", KernelAbiErrorVariants>;
  struct Fp8Scale {
    std::int32_t scale = 0;
    friend bool operator==(const Fp8Scale&, const Fp8Scale&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("Fp8Scale", &Fp8Scale::scale);
    }
  };
  struct PointerArity {
    std::size_t expected = 0;
    std::size_t actual = 0;
    friend bool operator==(const PointerArity&, const PointerArity&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("PointerArity", field("expected", &PointerArity::expected),
                                        field("actual", &PointerArity::actual));
    }
  };
  struct FragmentedOperand {
    std::size_t operand = 0;
    friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("FragmentedOperand", &FragmentedOperand::operand);
    }
  };
  struct Unavailable {
    mid::operator_::TileKernelSpec kernel;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("Unavailable", &Unavailable::kernel);
    }
  };
  using MissingGemmRows = zelk_support::DebugUnit<"MissingGemmRows", KernelAbiErrorVariants>;
  using ElementCountOverflow =
      zelk_support::DebugUnit<"ElementCountOverflow", KernelAbiErrorVariants>;
  struct UnsupportedElementCount {
    std::string_view symbol;  ///< a string constant of the program
    std::uint32_t count = 0;
    std::uint32_t divisor = 0;
    friend bool operator==(const UnsupportedElementCount&,
                           const UnsupportedElementCount&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = UnsupportedElementCount;
      return zelk_support::debug_record("UnsupportedElementCount", field("symbol", &T::symbol),
                                        field("count", &T::count), field("divisor", &T::divisor));
    }
  };

  using Variant =
      std::variant<RequirementMismatch, Fp8Scale, PointerArity, FragmentedOperand, Unavailable,
                   MissingGemmRows, ElementCountOverflow, UnsupportedElementCount>;
};

/// Every failure of a kernel call against its ABI, one fixed message per variant. No operation of
/// this system builds one; it is reachable only through wrapping variants. Reports no cause. Kind,
/// variant, debug form, causes and equality come from `zelk_support::VariantError`.
class KernelAbiError : public zelk_support::VariantError<KernelAbiErrorVariants> {
 public:
  using VariantError::VariantError;
  /// The fixed display text, e.g. "FP8 hardware scale -40 is outside -32..=31".
  std::string message() const;
};

}  // namespace zelk_codegen::low::call
