// Which kernel a tile runs: the tile-kernel vocabulary of the code generator. (The module is
// `operator_` because `operator` is a keyword.)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "zelk_codegen/graph.h"
#include "zelk_codegen/mid/layout.h"
#include "zelk_support/debug.h"

namespace zelk_codegen::mid::operator_ {

// Describes the work of one tile as a plain value: `TileKernelSpec` holds a variant with one
// alternative per kernel family, and a family that needs parameters carries them as fields. The
// enums here supply fields of `Gemm`, and `AccumulationPrecision` serves `FlashAttention` as well.
// Code builds an alternative, stores it in `value`, and can then copy, compare or print the spec.
// Equality is memberwise at both levels, and printing goes through each struct's `debug_shape` and
// each enum's `debug_names`.
enum class AccumulationPrecision : std::uint8_t { F16, F32 };
// Only the parameter's type matters, as it picks the overload. The names stand in enumerator
// order, so F16 = 0 is entry 0 and F32 = 1 is entry 1; a new enumerator needs its name at the same
// position and a larger array.
constexpr std::array<std::string_view, 2> debug_names(AccumulationPrecision) {
  return {"F16", "F32"};
}

enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };
constexpr std::array<std::string_view, 2> debug_names(GemmKernelMode) {
  return {"Initialize", "Accumulate"};
}

enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };
constexpr std::array<std::string_view, 2> debug_names(GemmWeightLoad) {
  return {"Standard", "Interleaved"};
}

/// The kernel families a tile can run. Renders as the family's name with its fields, e.g.
/// `Gelu` or `LayerNormApply { parts: 2 }`.
struct TileKernelSpec {
  // Equality covers the flag as well as the range, so a `padding_only` fill never equals a full
  // fill of the same bytes.
  struct FillZero {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
    bool padding_only = false;
    friend bool operator==(const FillZero&, const FillZero&) = default;
    // Pairs each label with a member pointer, so the shape is a compile-time constant that needs
    // no instance. A new field has to be listed here to show up in the debug form, whereas the
    // defaulted `operator==` picks it up by itself.
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("FillZero", field("offset", &FillZero::offset),
                                        field("bytes", &FillZero::bytes),
                                        field("padding_only", &FillZero::padding_only));
    }
  };
  // `multiply` is the one field without a default here, and it comes first so that
  // `Gemm{precision}` sets it and leaves F16 accumulation, Initialize, Standard and two zero
  // sizes.
  struct Gemm {
    layout::Precision multiply;
    AccumulationPrecision accumulate = AccumulationPrecision::F16;
    GemmKernelMode mode = GemmKernelMode::Initialize;
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    friend bool operator==(const Gemm&, const Gemm&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record(
          "Gemm", field("multiply", &Gemm::multiply), field("accumulate", &Gemm::accumulate),
          field("mode", &Gemm::mode), field("weights", &Gemm::weights),
          field("inner_block", &Gemm::inner_block), field("output_columns", &Gemm::output_columns));
    }
  };
  using Gelu = zelk_support::DebugUnit<"Gelu">;
  using BiasGelu = zelk_support::DebugUnit<"BiasGelu">;
  using AddLayerNorm = zelk_support::DebugUnit<"AddLayerNorm">;
  using LayerNorm = zelk_support::DebugUnit<"LayerNorm">;
  using LayerNormMoments = zelk_support::DebugUnit<"LayerNormMoments">;
  using AddLayerNormMoments = zelk_support::DebugUnit<"AddLayerNormMoments">;
  struct LayerNormApply {
    std::uint16_t parts = 0;
    friend bool operator==(const LayerNormApply&, const LayerNormApply&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_record("LayerNormApply",
                                        zelk_support::field("parts", &LayerNormApply::parts));
    }
  };
  // The 16-bit count means that brace-initialising from a wider runtime integer needs an explicit
  // cast.
  struct ReductionSum {
    std::uint16_t partials = 0;
    friend bool operator==(const ReductionSum&, const ReductionSum&) = default;
    static constexpr auto debug_shape() {
      return zelk_support::debug_record("ReductionSum",
                                        zelk_support::field("partials", &ReductionSum::partials));
    }
  };
  using Add = zelk_support::DebugUnit<"Add">;
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate = AccumulationPrecision::F16;
    friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("FlashAttention",
                                        field("options", &FlashAttention::options),
                                        field("accumulate", &FlashAttention::accumulate));
    }
  };
  // The plain and the padded column counts are separate fields, so specs with equal `key_columns`
  // but different padding are different kernels.
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    friend bool operator==(const AttentionSoftmax&, const AttentionSoftmax&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = AttentionSoftmax;
      return zelk_support::debug_record("AttentionSoftmax",
                                        field("head_dimension", &T::head_dimension),
                                        field("key_columns", &T::key_columns),
                                        field("padded_key_columns", &T::padded_key_columns));
    }
  };
  // The two flags are independent, so one merge can be both the initial and the final block.
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    std::uint32_t key_block_columns = 0;
    bool initial = false;
    bool final_block = false;
    friend bool operator==(const AttentionMerge&, const AttentionMerge&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      using T = AttentionMerge;
      return zelk_support::debug_record(
          "AttentionMerge", field("value_dimension", &T::value_dimension),
          field("padded_value_dimension", &T::padded_value_dimension),
          field("key_block_columns", &T::key_block_columns), field("initial", &T::initial),
          field("final_block", &T::final_block));
    }
  };
  // Both fields have the same type, so swapped positional initialisers would still compile; the
  // source comes first.
  struct Cast {
    layout::Precision from;
    layout::Precision to;
    friend bool operator==(const Cast&, const Cast&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("Cast", field("from", &Cast::from), field("to", &Cast::to));
    }
  };
  struct Rearrange {
    layout::Layout from;
    layout::Layout to;
    friend bool operator==(const Rearrange&, const Rearrange&) = default;
    static constexpr auto debug_shape() {
      using zelk_support::field;
      return zelk_support::debug_record("Rearrange", field("from", &Rearrange::from),
                                        field("to", &Rearrange::to));
    }
  };

  // `FillZero` stands first, so a default-constructed spec is a fill of zero bytes. The unit
  // families are distinct types because their names are template arguments, which lets an
  // alternative be selected by type.
  std::variant<FillZero, Gemm, Gelu, BiasGelu, AddLayerNorm, LayerNorm, LayerNormMoments,
               AddLayerNormMoments, LayerNormApply, ReductionSum, Add, FlashAttention,
               AttentionSoftmax, AttentionMerge, Cast, Rearrange>
      value;
  friend bool operator==(const TileKernelSpec&, const TileKernelSpec&) = default;
  // The wrapper adds nothing of its own to the debug form: a spec holding `Gelu` prints as `Gelu`,
  // without the name `TileKernelSpec`.
  static constexpr auto debug_shape() {
    return zelk_support::debug_transparent(&TileKernelSpec::value);
  }
};

}  // namespace zelk_codegen::mid::operator_
