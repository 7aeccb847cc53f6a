/*
 * Pins the exact debug text of ids, layouts, precisions and kernel specs. A table builder renders
 * each sample value through debug_string and pairs the result with the literal it should equal; a
 * parameterized test then compares the two, one named test per row. Rendering is finished while
 * the table is built, so the test body only compares strings. A separate test checks how phase ids
 * compare, without going through text.
 */
#include <gtest/gtest.h>

#include "zelk_codegen/graph.h"
#include "zelk_codegen/low/graph.h"
#include "zelk_codegen/mid/layout.h"
#include "zelk_codegen/mid/operator_.h"

namespace {

namespace layout = zelk_codegen::mid::layout;
namespace op = zelk_codegen::mid::operator_;
namespace graph = zelk_codegen::graph;
using zelk_codegen::low::graph::BlockValueId;
using zelk_codegen::low::graph::ExchangePhaseId;
using zelk_support::debug_string;

// Only the axis and the stride vary between cases; the other fields are fixed here, so changing
// one of them alters the expected text of every row that prints an axis.
layout::AxisTiling axis(layout::TensorAxis which, std::optional<std::uint16_t> stride) {
  return {.axis = which,
          .partitions = 2,
          .padding_groups = 1,
          .block_size = 16,
          .padding_multiple = 4,
          .shard_padding_multiple = 8,
          .padding = layout::Padding::Zero,
          .tile_stride = stride};
}

// One row of the table. The rendered text is owned, while the expected text is only a view, so it
// must point at something that outlives the row, as the string literals below do.
struct VocabularyCase {
  const char* name;
  std::string rendered;
  std::string_view expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VocabularyCase. Parameters are then reported by their short name.
void PrintTo(const VocabularyCase& c, std::ostream* os) { *os << c.name; }

std::vector<VocabularyCase> vocabulary_cases() {
  using K = op::TileKernelSpec;
  // An absent stride, which must print as None.
  const layout::Layout row_major{
      .order = {layout::ElementOrder::RowMajor{}},
      .tiling = {.tile_count = 4,
                 .replicas = 1,
                 .axes = {axis({layout::TensorAxis::FromStart{0}}, std::nullopt)}},
      .memory_class = layout::MemoryClass::Zelk21Standard};
  // Two axes exercise the separator between list items. Stride 0 must print as Some(0), which
  // keeps a present zero apart from the None of an absent stride.
  const layout::Layout amp{.order = {layout::ElementOrder::Amp{layout::AmpOrder::Output}},
                           .tiling = {.tile_count = 2,
                                      .replicas = 3,
                                      .axes = {axis({layout::TensorAxis::FromEnd{1}}, 5),
                                               axis({layout::TensorAxis::Linear{}}, 0)}},
                           .memory_class = layout::MemoryClass::Zelk21Interleaved};
  // Records print as Name { field: value }, single payloads as Name(value) and alternatives
  // without data as the bare name. The wrapping Precision, ElementOrder and K add no name of their
  // own: K{K::Gelu{}} gives Gelu. Adjacent literals are joined without a separator, so a space at
  // a line break must be inside the quotes. 4294967295 is the largest 32-bit unsigned value;
  // printed as signed it would come out as -1.
  return {
      {"PhaseId", debug_string(ExchangePhaseId{7}), "ExchangePhaseId(7)"},
      {"BlockValueId", debug_string(BlockValueId{4294967295}), "BlockValueId(4294967295)"},
      {"F8WithNegativeScale", debug_string(layout::Precision{layout::Precision::F8F143{-3}}),
       "F8F143 { scale_exponent: -3 }"},
      {"F16Bare", debug_string(layout::Precision{layout::Precision::F16{}}), "F16"},
      {"BlockMajorHoldsRecord",
       debug_string(layout::ElementOrder{
           layout::ElementOrder::BlockMajor{{layout::BlockMajorOrder::TransposedMatrix{16, 8}}}}),
       "BlockMajor(TransposedMatrix { row_block: 16, column_block: 8 })"},
      {"AxisWithoutStride", debug_string(axis({layout::TensorAxis::Linear{}}, std::nullopt)),
       "AxisTiling { axis: Linear, partitions: 2, padding_groups: 1, block_size: 16, "
       "padding_multiple: 4, shard_padding_multiple: 8, padding: Zero, tile_stride: None }"},
      {"MemoryClass", debug_string(layout::MemoryClass::Zelk21Interleaved), "Zelk21Interleaved"},
      {"GeluBare", debug_string(K{K::Gelu{}}), "Gelu"},
      {"Rearrange", debug_string(K{K::Rearrange{.from = row_major, .to = amp}}),
       "Rearrange { from: Layout { order: RowMajor, tiling: TensorTiling { tile_count: 4, "
       "replicas: 1, axes: [AxisTiling { axis: FromStart(0), partitions: 2, padding_groups: 1, "
       "block_size: 16, padding_multiple: 4, shard_padding_multiple: 8, padding: Zero, "
       "tile_stride: None }] }, memory_class: Zelk21Standard }, to: Layout { order: "
       "Amp(Output), tiling: TensorTiling { tile_count: 2, replicas: 3, axes: [AxisTiling { "
       "axis: FromEnd(1), partitions: 2, padding_groups: 1, block_size: 16, padding_multiple: "
       "4, shard_padding_multiple: 8, padding: Zero, tile_stride: Some(5) }, AxisTiling { "
       "axis: Linear, partitions: 2, padding_groups: 1, block_size: 16, padding_multiple: 4, "
       "shard_padding_multiple: 8, padding: Zero, tile_stride: Some(0) }] }, memory_class: "
       "Zelk21Interleaved } }"},
      {"Gemm",
       debug_string(K{K::Gemm{.multiply = {layout::Precision::F32{}},
                              .accumulate = op::AccumulationPrecision::F32,
                              .mode = op::GemmKernelMode::Accumulate,
                              .weights = op::GemmWeightLoad::Interleaved,
                              .inner_block = 64,
                              .output_columns = 128}}),
       "Gemm { multiply: F32, accumulate: F32, mode: Accumulate, weights: Interleaved, "
       "inner_block: 64, output_columns: 128 }"},
      {"FlashAttention",
       debug_string(K{K::FlashAttention{
           .options = {.causal = true, .scale = {graph::AttentionScale::ValueBits{12}}},
           .accumulate = op::AccumulationPrecision::F16}}),
       "FlashAttention { options: AttentionOptions { causal: true, scale: ValueBits(12) }, "
       "accumulate: F16 }"},
      {"AttentionMerge",
       debug_string(K{K::AttentionMerge{.value_dimension = 64,
                                        .padded_value_dimension = 72,
                                        .key_block_columns = 32,
                                        .initial = true,
                                        .final_block = false}}),
       "AttentionMerge { value_dimension: 64, padded_value_dimension: 72, key_block_columns: 32, "
       "initial: true, final_block: false }"},
      {"InverseSqrt", debug_string(graph::AttentionScale{}), "InverseSqrtQueryWidth"},
  };
}

class VocabularyTest : public ::testing::TestWithParam<VocabularyCase> {};

TEST_P(VocabularyTest, RendersDebugForm) { EXPECT_EQ(GetParam().rendered, GetParam().expected); }

// The row name becomes the test name suffix, so names must be unique and use only letters, digits
// and underscores, or GoogleTest refuses to register them.
INSTANTIATE_TEST_SUITE_P(Forms, VocabularyTest, ::testing::ValuesIn(vocabulary_cases()),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ExchangePhaseId, OrdersByNumber) {
  // 2 and 10 tell numeric order from text order: compared as strings, "10" would sort before "2".
  EXPECT_LT(ExchangePhaseId{2}, ExchangePhaseId{10});
  EXPECT_EQ(ExchangePhaseId{3}, ExchangePhaseId{3});
}

}  // namespace
