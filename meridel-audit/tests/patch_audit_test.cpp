/*
 * Builds small application packages in memory, runs patch_audit on their serialized bytes and
 * compares the JSON report or the error text exactly. A table case turns instruction words into an
 * Application through patch_app, audit writes and re-reads it as a package, and record and report
 * build the expected text. The cases pin down one scan: the setzi just before a call supplies its
 * operand, a sample call selects a profile step, and later helper calls in the same segment are
 * reported with that step's phase and epoch. The failure tests cover bad symbols, unmatched calls
 * and malformed packages.
 */
#include "patch_audit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"

namespace {

using meridel_audit::patch_audit;
using zelk_package::Application;
using zelk_package::helper_call;
using zelk_package::sample_call;
using zelk_package::setzi;

// Routine addresses start where the 0x400-byte code segment at 0x4C000 ends, so the symbols do not
// overlap the scanned words.
constexpr std::uint32_t sample_at = 0x4C400;
constexpr std::uint32_t row_at = 0x4C500;
constexpr std::uint32_t tables_at = 0x4C600;
constexpr std::uint32_t arithmetic_at = 0x4C700;
constexpr std::uint32_t slice_base = 0xE0000;

// Call words are encoded from the same addresses that patch_app gives the debug symbols, which is
// how the audit can match them. If a symbol value changes, its call is no longer recognized.
constexpr std::uint32_t S = sample_call(sample_at);
constexpr std::uint32_t ROW = helper_call(row_at);
constexpr std::uint32_t TABLES = helper_call(tables_at);
constexpr std::uint32_t ARITH = helper_call(arithmetic_at);
constexpr std::uint32_t NOP = 0x40000000;

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  // The guard keeps memcpy from being handed the possibly null data pointer of an empty vector.
  // Words are copied in the host's byte order.
  if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

zelk_package::Segment code(std::uint32_t address, const std::vector<std::uint32_t>& words,
                           std::uint32_t flags = 1) {
  // The memory size is fixed at 0x400 and does not follow the data, so `words` should stay within
  // 256 entries. Flags 1 marks a segment the audit scans; DataSegmentsAreNotScanned passes 2.
  return {.tile_address = address, .memory_size = 0x400, .flags = flags, .data = bytes_of(words)};
}

// Tile 7 with one code segment at 0x4C000 holding `words`; a plan of three steps (phases 1, 2
// and 0x80000003 with bit 31, epochs 10, 11, 12) and the tile's "profile.cycles" slice at
// 0xE0000; the sample routine and all three helpers have symbols.
Application patch_app(const std::vector<std::uint32_t>& words) {
  Application app;
  app.tiles = {{.physical_tile = 7,
                .opaque_word1 = 0,
                .opaque_word2 = 0,
                .opaque_word3 = 0,
                .segments = {code(0x4C000, words)}}};
  app.outputs = {
      {.name = "profile.cycles",
       .opaque_text = "",
       .opaque_words = {},
       .slices = {
           {.physical_tile = 7, .tile_address = slice_base, .opaque_long = 0, .size = 0x100}}}};
  // Three empty steps are made first and filled by index below; the step's position is what a
  // sample address selects.
  zelk_package::TileProfilePlan plan{.physical_tile = 7, .steps = {{}, {}, {}}};
  const std::uint32_t phases[] = {1, 2, 0x80000003};
  for (std::uint32_t k = 0; k < 3; ++k) {
    plan.steps[k].index = k;
    plan.steps[k].phase_word = phases[k];
    plan.steps[k].epoch_word = 10 + k;
  }
  app.profile_tiles = {plan};
  // The cases change these symbols by position: 0 is the sample routine, 1 the row helper, 2 the
  // tables helper, 3 the arithmetic helper. Keep this order, or those cases will alter the wrong
  // symbol.
  app.debug_symbols = {{.name = "zelk_stack_static_sample_cycle", .value = sample_at},
                       {.name = "zelk_stack_static_patch_row", .value = row_at},
                       {.name = "static_patch_repeat_tables", .value = tables_at},
                       {.name = "static_patch_repeat_arithmetic", .value = arithmetic_at}};
  return app;
}

// Goes through the package writer and reader instead of passing the Application directly, so
// package validation is part of what is tested.
std::expected<meridel_audit::ReportText, meridel_audit::ToolError> audit(const Application& app) {
  return patch_audit(zelk_support::BufferedReader::from_bytes(zelk_package::write_package(app)));
}

// Epoch and phase come in as text because they are either a number or a bare null, while the
// helper name gets quotes. The keys must stay in this order, since reports are compared as
// strings.
std::string record(std::uint32_t address, const char* epoch, const char* helper, const char* phase,
                   std::uint32_t tile, std::uint32_t word) {
  return "{\"address\":" + std::to_string(address) + ",\"epoch\":" + epoch + ",\"helper\":\"" +
         helper + "\",\"phase\":" + phase + ",\"tile\":" + std::to_string(tile) +
         ",\"word\":" + std::to_string(word) + "}";
}

// An empty list gives {"calls":[]}, the expected report when nothing is found.
std::string report(const std::vector<std::string>& records) {
  std::string out = "{\"calls\":[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

struct AuditCase {
  const char* name;
  // A factory rather than a finished Application, so the package is built when the test runs and
  // each case can alter its own copy.
  std::function<Application()> app;
  std::vector<std::string> records;
};
void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.name; }

const char* const tables = "static_patch_repeat_tables";
const char* const arithmetic = "static_patch_repeat_arithmetic";
const char* const row = "zelk_stack_static_patch_row";

const AuditCase audit_cases[] = {
    {"CallAfterSetziWithoutSample",
     [] {
       // The call is the third word, so its address is 0x4C000 + 2 * 4 = 0x4C008, and the reported
       // word is the setzi value 0x345 = 837. With no sample before it, phase and epoch are null.
       return patch_app({NOP, setzi(3, 0x345), TABLES});
     },
     {record(0x4C008, "null", tables, "null", 7, 837)}},
    {"SampledStepsGivePhaseAndEpoch",
     [] {
       // A sample address maps to step (address - slice_base) / 4, rounded down: offset 4 gives
       // step 1 with epoch 11, and offset 9 gives step 2 with epoch 12. Step 2's phase word
       // 0x80000003 is reported as 3, without bit 31. The row helper takes its operand in register
       // 5, the other two in register 3.
       return patch_app({setzi(2, slice_base + 4), S, setzi(5, 1), ROW, setzi(2, slice_base + 9), S,
                         setzi(3, 2), ARITH});
     },
     {record(0x4C00C, "11", row, "2", 7, 1), record(0x4C01C, "12", arithmetic, "3", 7, 2)}},
    {"SampleOutsideThePlanKeepsThePreviousState",
     [] {
       // Offset 0 selects step 0. The next two samples lie below the slice and at index 3, past
       // the three steps, so they leave step 0 in force and the last call reports epoch 10 and
       // phase 1.
       return patch_app({setzi(3, 1), TABLES, setzi(2, slice_base), S, setzi(2, slice_base - 4), S,
                         setzi(2, slice_base + 12), S, setzi(3, 2), TABLES});
     },
     {record(0x4C004, "null", tables, "null", 7, 1), record(0x4C024, "10", tables, "1", 7, 2)}},
    {"SampleNeedsItsSetziOfRegisterTwo",
     [] {
       // The address is valid but sits in register 3, so the sample call is passed over without an
       // error. A helper call with the wrong register fails instead.
       return patch_app({setzi(3, slice_base), S, setzi(3, 4), TABLES});
     },
     {record(0x4C00C, "null", tables, "null", 7, 4)}},
    {"SampleAtIndexZeroIsIgnored",
     [] {
       // There is no word before the first one to read an operand from. For a sample call this is
       // tolerated; HelperAtIndexZero shows that a helper call there is an error.
       return patch_app({S, setzi(3, 5), TABLES});
     },
     {record(0x4C008, "null", tables, "null", 7, 5)}},
    {"SampleStateEndsWithItsSegment",
     [] {
       Application app = patch_app({setzi(2, slice_base), S});
       // The second segment has no sample of its own, so its call reports null although the first
       // segment ended with step 0 selected.
       app.tiles[0].segments.push_back(code(0x4D000, {setzi(3, 6), TABLES}));
       return app;
     },
     {record(0x4D004, "null", tables, "null", 7, 6)}},
    {"SharedRoutineReportsBothHelpersInTableOrder",
     [] {
       Application app = patch_app({setzi(3, 9), TABLES});
       // Both helpers now resolve to one address, so a single call word matches twice and yields
       // two records, tables before arithmetic.
       app.debug_symbols[3].value = tables_at;
       return app;
     },
     {record(0x4C004, "null", tables, "null", 7, 9),
      record(0x4C004, "null", arithmetic, "null", 7, 9)}},
    {"TileWithoutPlanHasNoSample",
     [] {
       Application app = patch_app({setzi(2, slice_base), S, setzi(3, 1), TABLES});
       app.profile_tiles.clear();
       return app;
     },
     {record(0x4C00C, "null", tables, "null", 7, 1)}},
    {"TileWithoutProfileSliceHasNoSample",
     [] {
       Application app = patch_app({setzi(2, slice_base), S, setzi(3, 1), TABLES});
       // Tile 8 is added so that the moved slice still refers to a tile in the package; tile 7
       // keeps its plan but has no slice to measure from.
       app.tiles.push_back({.physical_tile = 8,
                            .opaque_word1 = 0,
                            .opaque_word2 = 0,
                            .opaque_word3 = 0,
                            .segments = {}});
       app.outputs[0].slices[0].physical_tile = 8;
       return app;
     },
     {record(0x4C00C, "null", tables, "null", 7, 1)}},
    {"FirstSliceOfTheTileGivesTheBase",
     [] {
       Application app = patch_app({setzi(2, slice_base + 4), S, setzi(3, 1), TABLES});
       app.outputs[0].slices.push_back(app.outputs[0].slices[0]);
       // Against the first slice the sample is at offset 4, step 1. Against the second it would
       // lie below the base and give null, so the result shows which slice was used.
       app.outputs[0].slices[1].tile_address = slice_base + 0x80;
       return app;
     },
     {record(0x4C00C, "11", tables, "2", 7, 1)}},
    {"DataSegmentsAreNotScanned",
     [] {
       Application app = patch_app({});
       app.tiles[0].segments[0] = code(0x4C000, {setzi(3, 1), TABLES}, 2);
       return app;
     },
     {}},
    {"TrailingBytesAreNotAWord",
     [] {
       std::vector<std::uint8_t> bytes = bytes_of({setzi(3, 1), TABLES, setzi(3, 2)});
       // Fifteen bytes hold three whole words and three left-over bytes, which must be neither
       // decoded nor rejected.
       bytes.resize(8 + 4 + 3);
       Application app = patch_app({});
       app.tiles[0].segments[0].data = std::move(bytes);
       return app;
     },
     {record(0x4C004, "null", tables, "null", 7, 1)}},
    {"NoCodeWords",
     [] {
       Application app = patch_app({});
       app.tiles[0].segments[0].data = {0x18, 0x90, 0x00};
       return app;
     },
     {}},
    {"NoHelperSymbols",
     [] {
       Application app = patch_app({TABLES, setzi(3, 1), TABLES});
       // Keeps just the sample symbol. The call at index zero would be an error if its helper were
       // known, but without a symbol it is an ordinary word.
       app.debug_symbols.resize(1);
       return app;
     },
     {}},
    {"UnusedBadHelperValueWithoutCodeWords",
     [] {
       Application app = patch_app({});
       // The value is not word-aligned and cannot be a call target, yet nothing fails: helper
       // values are checked while scanning words, and there are none here.
       // HelperValueNotACallTargetWhateverTheCode adds one word and gets the error.
       app.debug_symbols[1].value = 0x4C001;
       return app;
     },
     {}},
};

class PatchAuditTest : public ::testing::TestWithParam<AuditCase> {};

TEST_P(PatchAuditTest, ListsHelperCallsWithTheirSample) {
  auto text = audit(GetParam().app());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->view(), report(GetParam().records));
}

// The Scans prefix keeps this suite's name apart from the plain tests below that also use
// PatchAuditTest. Case names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Scans, PatchAuditTest, ::testing::ValuesIn(audit_cases),
                         [](const auto& c) { return std::string(c.param.name); });

// Records are written as text, not through the JSON writer: the widest one (ten-digit numbers,
// the longest helper name) must still be the writer's text of the same object.
TEST(PatchAuditTest, WidestRecordIsTheJsonWritersText) {
  Application app = patch_app({setzi(2, slice_base), S, setzi(3, 0xFFFFF), ARITH});
  app.tiles[0].physical_tile = 0xFFFFFFFF;
  app.outputs[0].slices[0].physical_tile = 0xFFFFFFFF;
  app.profile_tiles[0].physical_tile = 0xFFFFFFFF;
  // The full phase word loses bit 31 on the way out, so the expected phase is 0x7FFFFFFF, still
  // ten digits.
  app.profile_tiles[0].steps[0].phase_word = 0xFFFFFFFF;
  app.profile_tiles[0].steps[0].epoch_word = 0xFFFFFFFF;
  const meridel_audit::JsonObject record = {{"address", 0x4C00Cu},  {"epoch", 0xFFFFFFFFu},
                                            {"helper", arithmetic}, {"phase", 0x7FFFFFFFu},
                                            {"tile", 0xFFFFFFFFu},  {"word", 0xFFFFFu}};
  const auto expected = meridel_audit::write_compact_json(
      meridel_audit::JsonObject{{"calls", meridel_audit::JsonArray{record}}});
  ASSERT_TRUE(expected.has_value());
  auto text = audit(app);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->view(), *expected);
}

struct FailureCase {
  const char* name;
  std::function<Application()> app;
  std::string message;
};

// Checks which error wins when a package has several things to complain about, and that these
// errors carry no causes.
TEST(PatchAuditTest, FailsOnTheFirstBadCallOrSymbol) {
  const std::string call_operand = "exchange schedule is not encodable: call operand";
  const FailureCase cases[] = {
      {"HelperAtIndexZero",
       [] {
         return patch_app({ROW, setzi(5, 1)});
       },
       "unrecognized patch ABI"},
      {"HelperAfterSetziOfAnotherRegister",
       [] {
         return patch_app({setzi(3, 1), ROW});
       },
       "unrecognized patch ABI"},
      {"NoSampleSymbol",
       [] {
         Application app = patch_app({});
         app.debug_symbols.erase(app.debug_symbols.begin());
         return app;
       },
       "application package has no debug symbol zelk_stack_static_sample_cycle"},
      {"SampleValueNotACallTarget",
       [] {
         Application app = patch_app({});
         // Fails with no code words at all: unlike the helpers, the sample symbol is resolved
         // before the scan starts.
         app.debug_symbols[0].value = 0x200000;
         return app;
       },
       call_operand},
      {"HelperValueNotACallTargetWhateverTheCode",
       [] {
         Application app = patch_app({NOP});
         app.debug_symbols[2].value = 0x4C002;
         return app;
       },
       call_operand},
      {"EarlierHelperFailsFirstAtTheSameWord",
       [] {
         // The row helper is tried first and fails for having no word before it, so the bad tables
         // symbol is not reached. Checking all symbols up front would change this message.
         Application app = patch_app({ROW});
         app.debug_symbols[2].value = 0x4C002;
         return app;
       },
       "unrecognized patch ABI"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = audit(c.app());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), c.message);
    EXPECT_TRUE(text.error().causes().empty());
  }
}

TEST(PatchAuditTest, PackageErrorsKeepTheirCauses) {
  // Six bytes are too short for a Cap'n Proto segment table, so the failure comes from the
  // framing, before validation. The reader's text appears both in the message and as the one
  // cause.
  auto framing = patch_audit(zelk_support::BufferedReader::from_bytes(std::string(6, '\0')));
  ASSERT_FALSE(framing.has_value());
  EXPECT_EQ(framing.error().message().rfind("Cap'n Proto error: ", 0), 0u);
  ASSERT_EQ(framing.error().causes().size(), 1u);
  EXPECT_EQ(framing.error().message(), "Cap'n Proto error: " + framing.error().causes()[0]);

  Application app = patch_app({});
  app.tiles.clear();
  auto invalid = audit(app);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid package: application has no tiles");
  EXPECT_TRUE(invalid.error().causes().empty());
}

TEST(PatchAuditTest, SampleApplicationReportsTheSameLineTwice) {
  const Application app = zelk_package::sample_application();
  auto first = audit(app);
  auto second = audit(app);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->view(), second->view());
  // Guards against the comparison passing on two empty reports.
  EXPECT_NE(first->view().find("\"phase\":"), std::string::npos);
}

}  // namespace
