// How a tensor is ordered, tiled and placed: the layout vocabulary of the code generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk_support/debug.h"

namespace zelk_codegen::mid::layout {

/// Renders as `FromStart(1)`, `FromEnd(0)` or `Linear`.
struct TensorAxis {
  // Kept apart from `FromEnd` because the tensor's rank is not known here: equality compares how
  // an axis is written, so a `FromStart` is unequal to every `FromEnd`, whatever their numbers.
  struct FromStart {
    std::uint16_t value = 0;
    friend bool operator==(const FromStart&, const FromStart&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("FromStart", &FromStart::value);
    }
  };
  struct FromEnd {
    std::uint16_t value = 0;
    friend bool operator==(const FromEnd&, const FromEnd&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("FromEnd", &FromEnd::value);
    }
  };
  using Linear = zelk_support::DebugUnit<"Linear">;

  // The first alternative is the default, so a fresh axis is `FromStart(0)`, a real axis number
  // and not a "none" marker.
  std::variant<FromStart, FromEnd, Linear> value;
  friend bool operator==(const TensorAxis&, const TensorAxis&) = default;
  static constexpr auto debug_shape() {
    return zelk_support::debug_transparent(&TensorAxis::value);
  }
};

enum class Padding : std::uint8_t { Reject, Zero };
// The unnamed parameter just selects the overload by enum type. Names stand in enumerator order:
// `Padding::Zero` has value 1 and its name is at index 1, so both lists must be reordered
// together.
constexpr std::array<std::string_view, 2> debug_names(Padding) { return {"Reject", "Zero"}; }

/// Renders as `Matrix { row_block: 16, column_block: 8 }` or the same with `TransposedMatrix`.
struct BlockMajorOrder {
  struct Matrix {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    friend bool operator==(const Matrix&, const Matrix&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("Matrix", field("row_block", &Matrix::row_block),
                                        field("column_block", &Matrix::column_block));
    }
  };
  // Has the same fields as `Matrix` but is a type of its own, so the same 16 by 8 blocks in the
  // two forms compare unequal. The block sizes are stored as given; they are not swapped for the
  // transposed form.
  struct TransposedMatrix {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    friend bool operator==(const TransposedMatrix&, const TransposedMatrix&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("TransposedMatrix",
                                        field("row_block", &TransposedMatrix::row_block),
                                        field("column_block", &TransposedMatrix::column_block));
    }
  };

  // Defaults to `Matrix` with both block sizes 0, so a usable order needs its sizes set
  // explicitly.
  std::variant<Matrix, TransposedMatrix> value;
  friend bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;
  static constexpr auto debug_shape() {
    return zelk_support::debug_transparent(&BlockMajorOrder::value);
  }
};

enum class AmpOrder : std::uint8_t {
  Left,
  TransposedLeft,
  TransposedRight,
  Output,
  TransposedOutput
};
// A new enumerator needs the array size raised and its name added at the same position. With the
// size raised but the name forgotten, the code still compiles and the last entry is an empty
// string.
constexpr std::array<std::string_view, 5> debug_names(AmpOrder) {
  return {"Left", "TransposedLeft", "TransposedRight", "Output", "TransposedOutput"};
}

/// Renders as `RowMajor`, `BlockMajor(Matrix { .. })` or `Amp(Left)`.
struct ElementOrder {
  using RowMajor = zelk_support::DebugUnit<"RowMajor">;
  // The nested order adds no layer of its own to the text, which gives `BlockMajor(Matrix {
  // row_block: 16, column_block: 8 })`.
  struct BlockMajor {
    BlockMajorOrder value;
    friend bool operator==(const BlockMajor&, const BlockMajor&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_tuple("BlockMajor", &BlockMajor::value);
    }
  };
  struct Amp {
    AmpOrder value = AmpOrder::Left;
    friend bool operator==(const Amp&, const Amp&) = default;
    static constexpr auto debug_shape() { return zelk_support::debug_tuple("Amp", &Amp::value); }
  };

  // `RowMajor` comes first and is therefore the order of a default-constructed `Layout`.
  std::variant<RowMajor, BlockMajor, Amp> value;
  friend bool operator==(const ElementOrder&, const ElementOrder&) = default;
  static constexpr auto debug_shape() {
    return zelk_support::debug_transparent(&ElementOrder::value);
  }
};

enum class MemoryClass : std::uint8_t { Zelk21Standard, Zelk21Interleaved };
constexpr std::array<std::string_view, 2> debug_names(MemoryClass) {
  return {"Zelk21Standard", "Zelk21Interleaved"};
}

/// Renders as `F8F143 { scale_exponent: -3 }`, `F16` or `F32`.
struct Precision {
  // The exponent is part of the precision's identity: exponents -3 and -2 make two unequal
  // precisions. The field can hold -128 to 127.
  struct F8F143 {
    std::int8_t scale_exponent = 0;
    friend bool operator==(const F8F143&, const F8F143&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_record(
          "F8F143", zelk_support::field("scale_exponent", &F8F143::scale_exponent));
    }
  };
  using F16 = zelk_support::DebugUnit<"F16">;
  using F32 = zelk_support::DebugUnit<"F32">;

  // Defaults to `F8F143` with exponent 0, so code that wants `F16` or `F32` must say so.
  std::variant<F8F143, F16, F32> value;
  friend bool operator==(const Precision&, const Precision&) = default;
  static constexpr auto debug_shape() { return zelk_support::debug_transparent(&Precision::value); }
};

// A plain record of one axis's split. The counts and sizes start at 0, so whoever builds one must
// fill them in; the default describes no partitions at all.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 0;
  std::uint16_t padding_groups = 0;
  std::uint32_t block_size = 0;
  std::uint32_t padding_multiple = 0;
  std::uint32_t shard_padding_multiple = 0;
  Padding padding = Padding::Reject;
  // Absent is a state of its own: an empty stride is unequal to a stride of 0, so readers must
  // test for a value before using it.
  std::optional<std::uint16_t> tile_stride;

  friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
  static constexpr auto debug_shape() {
    using zelk_support::field;
    using T = AxisTiling;
    // Equality picks up a new member by itself, but this list does not: a member left out here
    // could make two unequal tilings print the same text.
    return zelk_support::debug_record(
        "AxisTiling", field("axis", &T::axis), field("partitions", &T::partitions),
        field("padding_groups", &T::padding_groups), field("block_size", &T::block_size),
        field("padding_multiple", &T::padding_multiple),
        field("shard_padding_multiple", &T::shard_padding_multiple), field("padding", &T::padding),
        field("tile_stride", &T::tile_stride));
  }
};

struct TensorTiling {
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 0;
  // Order counts in equality: the same axis tilings listed in another order make an unequal
  // `TensorTiling`. An empty list is the default.
  std::vector<AxisTiling> axes;

  friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
  static constexpr auto debug_shape() {
    using zelk_support::field;
    using T = TensorTiling;
    return zelk_support::debug_record("TensorTiling", field("tile_count", &T::tile_count),
                                      field("replicas", &T::replicas), field("axes", &T::axes));
  }
};

// Holds neither element precision nor tensor shape, so tensors that differ in just those can have
// equal layouts; compare them separately where they matter. The default is row-major, with 0
// tiles, 0 replicas and no tiled axes, in `Zelk21Standard` memory.
struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Zelk21Standard;

  friend bool operator==(const Layout&, const Layout&) = default;
  static constexpr auto debug_shape() {
    using zelk_support::field;
    return zelk_support::debug_record("Layout", field("order", &Layout::order),
                                      field("tiling", &Layout::tiling),
                                      field("memory_class", &Layout::memory_class));
  }
};

}  // namespace zelk_codegen::mid::layout
