// The error type of the tensor storage lowering.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelk_codegen/mid/layout.h"
#include "zelk_support/debug.h"

namespace zelk_codegen::storage {

/// Every failure of the tensor storage lowering, one fixed message per variant. No operation of
/// this system builds one; it is reachable only through wrapping variants. Reports no cause.
class StorageError {
 public:
  /// The variants in declaration order; a kind's value is its position.
  enum class Kind : std::uint8_t {
    WrongShard,
    InvalidView,
    MatrixRank,
    AmpBlock,
    BlockMajorBlock,
    Overflow,
  };

  using WrongShard = zelk_support::DebugUnit<"WrongShard", StorageError>;
  using InvalidView = zelk_support::DebugUnit<"InvalidView", StorageError>;
  using MatrixRank = zelk_support::DebugUnit<"MatrixRank", StorageError>;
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
  using Overflow = zelk_support::DebugUnit<"Overflow", StorageError>;

  using Variant =
      std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow>;

  template <zelk_support::AlternativeOf<Variant> A>
  StorageError(A alternative)
      : value_(std::move(alternative)) {}  // NOLINT: implicit, like the variant

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  /// The fixed display text, e.g. "tensor storage size overflowed".
  std::string message() const;
  /// The debug form, e.g. `AmpBlock { role: Left }`.
  std::string debug() const { return zelk_support::debug_string(value_); }
  /// The messages of the cause chain: always empty, the message is the whole report.
  std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  Variant value_;
};

}  // namespace zelk_codegen::storage
