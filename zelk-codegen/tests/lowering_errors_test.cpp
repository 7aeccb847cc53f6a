/*
 * Checks how five error types, from exchange lowering, tile lowering, storage, kernel
 * materialization and the kernel ABI, present themselves to callers. Each error is rendered to
 * plain strings and integers while the case table is built, so a single parameterized test can
 * compare types that need no common base. The expected texts are literals, which makes a change of
 * wording show up as a failing case named after its variant. Two further tests return an inner
 * error from a function whose result carries the outer type, and check that the implicit
 * conversion keeps the inner error intact.
 */
#include <gtest/gtest.h>

#include <expected>
#include <type_traits>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/kernel/kernel_materialization_error.h"
#include "zelk_codegen/low/call/kernel_abi_error.h"
#include "zelk_codegen/storage/storage_error.h"
#include "zelk_codegen/tile/tile_lowering_error.h"

namespace {

using zelk_codegen::exchange::ExchangeActivityKind;
using zelk_codegen::exchange::ExchangeLoweringError;
using zelk_codegen::kernel::KernelMaterializationError;
using zelk_codegen::low::call::KernelAbiError;
using zelk_codegen::low::graph::BlockValueId;
using zelk_codegen::low::graph::ExchangePhaseId;
using zelk_codegen::storage::StorageError;
using zelk_codegen::tile::TileLoweringError;
using zelk_exchange::ExchangeError;
namespace layout = zelk_codegen::mid::layout;
namespace op = zelk_codegen::mid::operator_;

// Holds the rendered result of one error next to what is expected of it. It owns only strings and
// numbers, so no error object has to outlive the building of the table.
struct ErrorCase {
  std::string name;
  int kind = 0;  // the variant's declaration position
  std::string message;
  std::string debug;
  bool has_cause = false;
  std::string expected_message;
  std::string expected_debug;
  // Written by hand in the table, not taken from the error type, so inserting or reordering
  // variants shifts the actual kind and fails the cases behind it.
  int expected_kind = 0;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ErrorCase. With it a failure shows the case name instead of a dump of the object.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Reads everything from the error at once, so passing a temporary is fine. Any type with kind(),
// message(), debug() and causes() will do, and kind() must be castable to int. The last three
// parameters are the expected values, in the order kind, message, debug.
template <class Error>
ErrorCase rendered(std::string name, const Error& error, int kind, std::string message,
                   std::string debug) {
  // Fills ErrorCase by position: name, the four actual values, then the expected message, debug
  // text and kind. Several neighbouring fields share the type std::string, so reordering the
  // struct without this list still compiles but compares the wrong pairs.
  return {std::move(name),         static_cast<int>(error.kind()),
          error.message(),         error.debug(),
          !error.causes().empty(), std::move(message),
          std::move(debug),        kind};
}

// The inner error of the first table row. Its text must reappear after the wrapper's own prefix in
// the message, and quoted inside Exchange(Schedule(...)) in the debug form.
const ExchangeError sendpicp = ExchangeError::schedule("SENDPICP instruction alignment");

// Builds one row per variant, grouped by error type, with the expected kind counting up from 0 in
// each group. A new variant needs its own row at its declaration position, and the later rows of
// that group move up by one. Row names start with the type because variants such as Overflow and
// UnplacedShard occur in more than one type, while test names must be unique.
std::vector<ErrorCase> error_cases() {
  using E = ExchangeLoweringError;
  using T = TileLoweringError;
  using S = StorageError;
  using K = KernelMaterializationError;
  using A = KernelAbiError;
  // Messages and debug forms follow different rules. Addresses are hexadecimal in messages but
  // decimal in debug forms: 0x4C000 is 4 x 65536 + 12 x 4096 = 311296. Quotes inside a text are
  // escaped only in the debug form. A wrapper's debug form nests the inner one, as in
  // Kernel(UnplacedShard(3)), while its message is usually the inner message unchanged. Rows with
  // several numbers use different values, such as 8 scheduled against 4 execution tiles, so that
  // swapped fields change the text.
  return {
      rendered("ExchangeWrapsEncoderError", E::exchange(sendpicp), 0,
               "exchange schedule is not encodable: SENDPICP instruction alignment",
               "Exchange(Schedule(\"SENDPICP instruction alignment\"))"),
      rendered("ExchangeStorage", E(S(S::Overflow{})), 1, "tensor storage size overflowed",
               "Storage(Overflow)"),
      rendered("ExchangeUnplacedShard", E(E::UnplacedShard{}), 2,
               "exchange refers to an unplaced shard", "UnplacedShard"),
      rendered("ExchangeInvalidDestination", E::invalid_destination(), 3,
               "exchange destination is not writable", "InvalidDestination"),
      rendered("ExchangeUnalignedPayload", E::unaligned_payload(), 4,
               "exchange payload is not a nonempty whole number of words", "UnalignedPayload"),
      rendered("ExchangeSizeMismatch", E(E::SizeMismatch{}), 5,
               "exchange source and destination byte counts differ", "SizeMismatch"),
      rendered("ExchangeOverflow", E::overflow(), 6, "exchange address arithmetic overflowed",
               "Overflow"),
      rendered("ExchangeIncompatibleRepeatRows", E(E::IncompatibleRepeatRows{"row count"}), 7,
               "structured-repeat exchange incompatibility: row count",
               "IncompatibleRepeatRows(\"row count\")"),
      rendered("ExchangeDiagnosticTile", E::diagnostic_tile(9), 8,
               "exchange diagnostic refers to missing tile 9", "DiagnosticTile(9)"),
      rendered("ExchangeInvalidSnapshotEmptyText", E::invalid_snapshot(""), 9,
               "invalid exchange-schedule snapshot: ", "InvalidSnapshot(\"\")"),
      rendered("ExchangeInvariantQuotesText", E::invariant("a \"b\""), 10,
               "exchange-schedule invariant failed: a \"b\"", "Invariant(\"a \\\"b\\\"\")"),

      rendered("TileKernel", T(K(K::UnplacedShard{3})), 0, "shard 3 has no assigned address",
               "Kernel(UnplacedShard(3))"),
      rendered("TileExchangeDiagnostic", T::exchange_diagnostic(E::diagnostic_tile(9)), 1,
               "exchange diagnostic refers to missing tile 9",
               "ExchangeDiagnostic(DiagnosticTile(9))"),
      rendered("TileUnknownExchange", T(T::UnknownExchange{}), 2,
               "tile schedule refers to an unknown exchange phase", "UnknownExchange"),
      rendered("TileMissingExchangeRow", T::missing_exchange_row(3), 3,
               "exchange phase has no row for tile 3", "MissingExchangeRow(3)"),
      rendered("TileNestedRepeat", T(T::NestedRepeat{}), 4,
               "nested finalized repeats are not yet supported", "NestedRepeat"),
      rendered("TileOverflow", T::overflow(), 5, "tile-program address arithmetic overflowed",
               "Overflow"),
      rendered("TileInvalidRepeat", T(T::InvalidRepeat{}), 6,
               "repeat iterated input has no placed first block", "InvalidRepeat"),
      rendered("TileMissingExecutionTilesShowsExecutionFirst",
               T(T::MissingExecutionTiles{.scheduled = 8, .execution = 4}), 7,
               "execution has 4 tiles, fewer than the 8 scheduled tiles",
               "MissingExecutionTiles { scheduled: 8, execution: 4 }"),
      rendered("TileExchangeCodeMemoryInBareHex",
               T(T::ExchangeCodeMemory{.start = 0x4C000, .end = 0xE8010, .limit = 0xE8000}), 8,
               "exchange rows occupy 0x4c000..0xe8010, beyond executable tile SRAM at 0xe8000",
               "ExchangeCodeMemory { start: 311296, end: 950288, limit: 950272 }"),
      rendered("TileExchangeRowDataConflict",
               T(T::ExchangeRowDataConflict{.tile = 2,
                                            .phase = ExchangePhaseId{7},
                                            .row_address = 0x4C100,
                                            .transfer = 5,
                                            .kind = ExchangeActivityKind::PartnerBusy,
                                            .data_address = 0x4C000}),
               9,
               "tile 2 phase ExchangePhaseId(7) exchange row at 0x4c100 shares an SRAM element "
               "with transfer 5 PartnerBusy data at 0x4c000",
               "ExchangeRowDataConflict { tile: 2, phase: ExchangePhaseId(7), row_address: "
               "311552, transfer: 5, kind: PartnerBusy, data_address: 311296 }"),
      rendered("TileInvalidLocalCopy",
               T(T::InvalidLocalCopy{.tile = 1,
                                     .source_shard = BlockValueId{4},
                                     .source_offset = 8,
                                     .destination_shard = BlockValueId{6},
                                     .destination_offset = 12,
                                     .bytes = 3}),
               10,
               "tile 1 local copy BlockValueId(4)+8 -> BlockValueId(6)+12 has invalid addresses "
               "or byte count 3",
               "InvalidLocalCopy { tile: 1, source_shard: BlockValueId(4), source_offset: 8, "
               "destination_shard: BlockValueId(6), destination_offset: 12, bytes: 3 }"),

      rendered("StorageWrongShard", S(S::WrongShard{}), 0,
               "view does not refer to the supplied shard", "WrongShard"),
      rendered("StorageInvalidView", S(S::InvalidView{}), 1,
               "view extents are not a valid subset of the shard", "InvalidView"),
      rendered("StorageMatrixRank", S(S::MatrixRank{}), 2,
               "matrix storage requires a tensor of rank at least two", "MatrixRank"),
      rendered("StorageAmpBlock", S(S::AmpBlock{layout::AmpOrder::TransposedRight}), 3,
               "AMP TransposedRight storage dimensions are incompatible with its block shape",
               "AmpBlock { role: TransposedRight }"),
      rendered("StorageBlockMajorBlock",
               S(S::BlockMajorBlock{{layout::BlockMajorOrder::Matrix{16, 8}}}), 4,
               "block-major Matrix { row_block: 16, column_block: 8 } storage dimensions are "
               "incompatible with its block shape",
               "BlockMajorBlock { order: Matrix { row_block: 16, column_block: 8 } }"),
      rendered("StorageOverflow", S(S::Overflow{}), 5, "tensor storage size overflowed",
               "Overflow"),

      rendered("KernelAbi", K(A(A::MissingGemmRows{})), 0,
               "GEMM output view does not have a matrix row axis", "Abi(MissingGemmRows)"),
      rendered("KernelStorage", K(S(S::MatrixRank{})), 1,
               "matrix storage requires a tensor of rank at least two", "Storage(MatrixRank)"),
      rendered("KernelUnplacedShard", K(K::UnplacedShard{3}), 2, "shard 3 has no assigned address",
               "UnplacedShard(3)"),
      rendered("KernelFragmentedViewShardThenSpans", K(K::FragmentedView{.shard = 3, .spans = 2}),
               3, "kernel operand view of shard 3 has 2 physical byte spans",
               "FragmentedView { shard: 3, spans: 2 }"),
      rendered("KernelAddressOverflow", K(K::AddressOverflow{}), 4,
               "placed kernel address overflowed", "AddressOverflow"),

      rendered("AbiRequirementMismatch", A(A::RequirementMismatch{}), 0,
               "kernel requirements do not match the tile-kernel family", "RequirementMismatch"),
      rendered("AbiFp8ScaleKeepsMinus", A(A::Fp8Scale{-40}), 1,
               "FP8 hardware scale -40 is outside -32..=31", "Fp8Scale(-40)"),
      rendered("AbiPointerArityActualFirst", A(A::PointerArity{.expected = 3, .actual = 5}), 2,
               "kernel run has 5 pointer operands, ABI requires 3",
               "PointerArity { expected: 3, actual: 5 }"),
      rendered("AbiFragmentedOperand", A(A::FragmentedOperand{2}), 3,
               "kernel operand 2 is fragmented into multiple views", "FragmentedOperand(2)"),
      rendered("AbiUnavailable",
               A(A::Unavailable{{op::TileKernelSpec::LayerNormApply{.parts = 2}}}), 4,
               "kernel LayerNormApply { parts: 2 } has no device implementation",
               "Unavailable(LayerNormApply { parts: 2 })"),
      rendered("AbiMissingGemmRows", A(A::MissingGemmRows{}), 5,
               "GEMM output view does not have a matrix row axis", "MissingGemmRows"),
      rendered("AbiElementCountOverflow", A(A::ElementCountOverflow{}), 6,
               "kernel element count overflowed", "ElementCountOverflow"),
      rendered("AbiUnsupportedElementCountSymbolDivisorCount",
               A(A::UnsupportedElementCount{.symbol = "gelu_f16", .count = 10, .divisor = 4}), 7,
               "kernel gelu_f16 requires an element count divisible by 4, got 10",
               "UnsupportedElementCount { symbol: \"gelu_f16\", count: 10, divisor: 4 }"),
  };
}

// Needs no state of its own; it only binds the parameter type to the suite name.
class LoweringErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The checks are EXPECTs, so one run reports every mismatch of a case, for example a message and a
// debug form that changed together.
TEST_P(LoweringErrorTest, RendersFixedMessageDebugFormAndNoCause) {
  const auto& c = GetParam();
  EXPECT_EQ(c.message, c.expected_message);
  EXPECT_EQ(c.debug, c.expected_debug);
  EXPECT_EQ(c.kind, c.expected_kind);
  // Holds for wrapping variants too: the inner error is already part of their message, so listing
  // it as a cause as well would give its text twice.
  EXPECT_FALSE(c.has_cause);
}

// ValuesIn copies the rows, so the temporary vector may go away. The lambda turns the row name
// into the last part of the test name, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllVariants, LoweringErrorTest, ::testing::ValuesIn(error_cases()),
                         [](const auto& c) { return c.param.name; });

TEST(ExchangeLoweringError, EncoderErrorsPassOnWhole) {
  // The declared return type forces the conversion under test; with a deduced type the lambda
  // would return a bare std::unexpected.
  const auto pass_on = []() -> std::expected<int, ExchangeLoweringError> {
    // Compiles only while ExchangeError converts implicitly to ExchangeLoweringError, because a
    // return statement cannot use an explicit conversion.
    return std::unexpected(ExchangeError::tile(4));
  };
  const auto result = pass_on();
  // Must stop the test on failure, since calling error() on an expected that holds a value is
  // undefined.
  ASSERT_FALSE(result.has_value());
  // Also fatal, because the next check dereferences the pointer.
  ASSERT_NE(result.error().exchange_error(), nullptr);
  EXPECT_EQ(*result.error().exchange_error(), ExchangeError::tile(4));
  // A tile error keeps its own text, without the "exchange schedule is not encodable: " prefix
  // that the schedule error in the table receives.
  EXPECT_EQ(result.error().message(), "logical tile 4 is out of range");
  // A variant that wraps no encoder error answers with a null pointer, so callers have to test the
  // result before using it.
  EXPECT_EQ(ExchangeLoweringError::overflow().exchange_error(), nullptr);
}

// Equally named variants of different types stay different types, so an exchange error that
// reaches the tile layout is wrapped whole and never mistaken for the layout's own variant.
TEST(TileLoweringError, WrapsExchangeErrorsWhole) {
  // Checked at compile time, so turning the two into aliases of one shared type stops the build.
  static_assert(!std::is_same_v<ExchangeLoweringError::Overflow, TileLoweringError::Overflow>);
  const auto pass_on = []() -> std::expected<int, TileLoweringError> {
    // Relies on the implicit conversion to TileLoweringError, without naming the
    // exchange_diagnostic factory.
    return std::unexpected(ExchangeLoweringError::overflow());
  };
  const auto result = pass_on();
  ASSERT_FALSE(result.has_value());
  // The kind is the wrapper's, position 1, and not the tile type's own Overflow at position 5.
  EXPECT_EQ(result.error().kind(), TileLoweringError::Kind::ExchangeDiagnostic);
  // The text tells the two apart as well: the tile type's own variant would read "tile-program
  // address arithmetic overflowed".
  EXPECT_EQ(result.error().message(), "exchange address arithmetic overflowed");
}

}  // namespace
