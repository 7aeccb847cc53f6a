// The shared part of the error types whose variants are the alternatives of a std::variant, and
// how errors travel: every fallible operation returns a std::expected, and a caller that cannot
// handle the error passes it on at once with an explicit early return,
//
//   auto placed = schedule.append(...);
//   if (!placed) return std::unexpected(std::move(placed).error());
//
// wrapping or converting it right there when the caller's error type differs, or returning the
// result itself when the caller returns the same type (`if (!r) return r;`). There is no
// propagation macro and no assign-or-return twin: the wrap at each library boundary stays visible
// where it happens, and the same two lines serve the errors passed on unchanged and those
// wrapped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk_support/debug.h"

namespace zelk_support {

namespace variant_error_detail {

// The enumerator of `enumerator` as the compiler spells it in this function's name (GCC:
// "[with auto enumerator = ns::Kind::Name; ...]", Clang: "[enumerator = ns::Kind::Name]"), without
// its qualification; empty for a value without an enumerator, which is spelled as a cast,
// "(ns::Kind)7".
template <auto enumerator>
constexpr std::string_view enumerator_name() {
  std::string_view spelled = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "enumerator = ";
  spelled.remove_prefix(spelled.find(marker) + marker.size());
  spelled = spelled.substr(0, spelled.find_first_of(";]"));
  if (spelled.starts_with('(')) return {};
  return spelled.substr(spelled.rfind(':') + 1);
}

template <class Kind, class Variant, std::size_t... i>
constexpr bool names_match(std::index_sequence<i...>) {
  return ((enumerator_name<static_cast<Kind>(i)>() ==
           std::variant_alternative_t<i, Variant>::debug_shape().name) &&
          ...);
}

}  // namespace variant_error_detail

/// Whether the enumeration `Kind` (with a fixed underlying type) lists the alternatives of
/// `Variant` in their order: the enumerator of value i is spelled like the debug name of
/// alternative i, and the value after the last alternative has no enumerator.
template <class Kind, class Variant>
constexpr bool kinds_follow_variant() {
  constexpr std::size_t alternatives = std::variant_size_v<Variant>;
  return variant_error_detail::names_match<Kind, Variant>(
             std::make_index_sequence<alternatives>{}) &&
         variant_error_detail::enumerator_name<static_cast<Kind>(alternatives)>().empty();
}

/// The members that every variant-backed error type shares: its kind, its variant, its debug
/// form, its (empty) cause chain and equality. `Variants` declares the type's alternatives, each
/// with a named debug shape (`DebugUnit`, `debug_tuple`, `debug_record`), `using Variant =
/// std::variant<...>` of them in declaration order, and `enum class Kind` naming them in the same
/// order, which is checked when the base is instantiated. The error type derives from
/// `VariantError<Variants>`, inherits its constructors, adds its wrapping constructors and
/// factories, and supplies `message()`; it adds no data, so that equality and copies stay whole.
///
/// Inheritance is avoided everywhere else; this one base is the exception, because five error
/// types would otherwise repeat these members word for word. It works like LLVM's ErrorInfo, which
/// supplies the shared part of an error class while the class writes its own message: no virtual
/// functions, no slicing risk (the derived types add no members), only shared code and names (the
/// alternatives are found as `ErrorType::Alternative` through the base).
///
/// `zelk_exchange::ExchangeError` stays a flat record outside this scheme, for its hot path: the
/// encoder's offset search builds and drops one on every failed trial, and tells the one failure
/// it retries from the rest by `is_schedule`. As a tag, two numbers and a view of a constant text
/// it is trivially copyable, owns nothing and is told apart with two compares, whatever kinds are
/// added later; its debug form still goes through the debug writer above.
template <class Variants>
class VariantError : public Variants {
 public:
  using Kind = typename Variants::Kind;
  using Variant = typename Variants::Variant;
  static_assert(kinds_follow_variant<Kind, Variant>(),
                "Kind must name the variant's alternatives, in their order");

  template <AlternativeOf<Variant> A>
  VariantError(A alternative)  // NOLINT: implicit, like the variant
      : value_(std::move(alternative)) {}

  /// The kind of the held alternative: its position in the variant. O(1).
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  /// The debug form of the held alternative, e.g. `Exchange(Tile(4))`; the error type itself
  /// adds nothing to it.
  std::string debug() const { return debug_string(value_); }
  static constexpr auto debug_shape() { return debug_transparent(&VariantError::value_); }
  /// The messages of the cause chain: always empty, also for a variant that wraps another error,
  /// since its message is the wrapped one.
  std::vector<std::string> causes() const { return {}; }

  // By hand: a defaulted comparison would also compare the `Variants` base, which holds no data.
  friend bool operator==(const VariantError& a, const VariantError& b) {
    return a.value_ == b.value_;
  }

 private:
  Variant value_;
};

}  // namespace zelk_support
