// Attention options of the tensor graph.
#pragma once

#include <cstdint>
#include <variant>

#include "zelk_support/debug.h"

namespace zelk_codegen::graph {

/// How attention scores are scaled.
struct AttentionScale {
  using InverseSqrtQueryWidth = zelk_support::DebugUnit<"InverseSqrtQueryWidth">;
  // The payload is compared as an integer, so two scales are equal when all 32 bits agree; no
  // numeric tolerance applies.
  struct ValueBits {
    std::uint32_t value = 0;
    friend bool operator==(const ValueBits&, const ValueBits&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("ValueBits", &ValueBits::value);
    }
  };

  // A default-constructed scale holds `InverseSqrtQueryWidth`, the first alternative; putting
  // another type first would silently change that default. Scales holding different alternatives
  // are unequal.
  std::variant<InverseSqrtQueryWidth, ValueBits> value;
  friend bool operator==(const AttentionScale&, const AttentionScale&) = default;
  static constexpr auto debug_shape() {
    return zelk_support::debug_transparent(&AttentionScale::value);
  }
};

// Default options are non-causal with the `InverseSqrtQueryWidth` scale. Equality needs both
// members to match.
struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;
  friend bool operator==(const AttentionOptions&, const AttentionOptions&) = default;
  static constexpr auto debug_shape() {
    using zelk_support::field;
    return zelk_support::debug_record("AttentionOptions",
                                      field("causal", &AttentionOptions::causal),
                                      field("scale", &AttentionOptions::scale));
  }
};

}  // namespace zelk_codegen::graph
