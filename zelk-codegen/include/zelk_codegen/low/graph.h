// Ids of the lowered graph.
#pragma once

#include <compare>
#include <cstdint>

#include "zelk_support/debug.h"

namespace zelk_codegen::low::graph {

/// A block value of the lowered graph; renders as `BlockValueId(7)`.
struct BlockValueId {
  std::uint32_t value = 0;
  friend bool operator==(const BlockValueId&, const BlockValueId&) = default;
  static constexpr auto debug_shape() {
    return zelk_support::debug_tuple("BlockValueId", &BlockValueId::value);
  }
};

/// An exchange phase; ordered by its number. Renders as `ExchangePhaseId(7)`.
struct ExchangePhaseId {
  std::uint32_t value = 0;
  friend auto operator<=>(const ExchangePhaseId&, const ExchangePhaseId&) = default;
  static constexpr auto debug_shape() {
    return zelk_support::debug_tuple("ExchangePhaseId", &ExchangePhaseId::value);
  }
};

}  // namespace zelk_codegen::low::graph
