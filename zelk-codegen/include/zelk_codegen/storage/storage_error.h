// The error type of the tensor storage lowering.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zelk_codegen/mid/layout.h"
#include "zelk_support/debug.h"
#include "zelk_support/variant_error.h"

namespace zelk_codegen::storage {

/// The variants of `StorageError`, in declaration order, and its kinds.
struct StorageErrorVariants {
  /// A kind's value is the position of its variant.
  enum class Kind : std::uint8_t {
    WrongShard,
    InvalidView,
    MatrixRank,
    AmpBlock,
    BlockMajorBlock,
    Overflow,
  };

  using WrongShard = zelk_support::DebugUnit<"WrongShard", StorageErrorVariants>;
  using InvalidView = zelk_support::DebugUnit<"InvalidView", StorageErrorVariants>;
  using MatrixRank = zelk_support::DebugUnit<"MatrixRank", StorageErrorVariants>;
  struct AmpBlock {
    mid::layout::AmpOrder role = mid::layout::AmpOrder::Left;
    friend bool operator==(const AmpBlock&, const AmpBlock&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_record("AmpBlock", zelk_support::field("role", &AmpBlock::role));
    }
  };
  struct BlockMajorBlock {
    mid::layout::BlockMajorOrder order;
    friend bool operator==(const BlockMajorBlock&, const BlockMajorBlock&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_record("BlockMajorBlock",
                                        zelk_support::field("order", &BlockMajorBlock::order));
    }
  };
  using Overflow = zelk_support::DebugUnit<"Overflow", StorageErrorVariants>;

  using Variant =
      std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow>;
};

/// Every failure of the tensor storage lowering, one fixed message per variant. No operation of
/// this system builds one; it is reachable only through wrapping variants. Reports no cause. Kind,
/// variant, debug form, causes and equality come from `zelk_support::VariantError`.
class StorageError : public zelk_support::VariantError<StorageErrorVariants> {
 public:
  using VariantError::VariantError;
  /// The fixed display text, e.g. "tensor storage size overflowed".
  std::string message() const;
};

}  // namespace zelk_codegen::storage
