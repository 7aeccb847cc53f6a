/*
 * Checks that validate() accepts a sound Application and otherwise returns the first fault in a
 * fixed order. Each table case starts from a fresh valid_application(), applies one small change
 * and names the message it expects, or none if the result should still be valid. Cases with two
 * faults pin down which check runs first. The rules for batch ends are also tested directly
 * through validate_host_batch_ends, without building a package.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zelk_package/application.h"

namespace {

using zelk_package::Application;
using zelk_package::Binding;
using zelk_package::HostCall;
using zelk_package::HostSlice;
using zelk_package::RegionSlice;
using zelk_package::Segment;
using zelk_package::TileImage;

// Memory size and data size are independent, so a case can hold more data than memory. The data
// bytes are zero, and by default there are none.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return {.tile_address = address,
          .memory_size = memory_size,
          .flags = 0,
          .data = std::vector<std::uint8_t>(data_size)};
}

TileImage tile(std::uint32_t id, std::vector<Segment> segments = {}) {
  return {.physical_tile = id,
          .opaque_word1 = 0,
          .opaque_word2 = 0,
          .opaque_word3 = 0,
          .segments = std::move(segments)};
}

RegionSlice slice(std::uint32_t tile_id, std::uint32_t address, std::uint64_t size) {
  return {.physical_tile = tile_id, .tile_address = address, .opaque_long = 0, .size = size};
}

HostSlice host_slice(std::uint32_t page, std::uint64_t offset, std::uint64_t size) {
  return {.page = page, .page_offset = offset, .opaque_long = 0, .size = size};
}

// Tiles 0 and 1 with a code segment each; page 1 of 16 bytes holds the startup word and the
// slices of the one host call "call" (3 input slices in batches [1, 3]).
Application valid_application() {
  Application app;
  app.tiles = {tile(0, {segment(0x4C000, 0x100, 16)}), tile(1, {segment(0x4C000, 0x100)})};
  app.inputs = {{.name = "in", .opaque_text = "", .opaque_words = {}, .slices = {}}};
  app.outputs = {{.name = "out", .opaque_text = "", .opaque_words = {}, .slices = {}}};
  app.host_exchange.startup_page = 1;
  app.host_exchange.pages = {{.id = 1, .size = 16}, {.id = 2, .size = 64}};
  // Page 2 is left out on purpose: a page need not be listed here, but each listed id must have a
  // page.
  app.host_exchange.page_ids = {1};
  HostCall call;
  call.name = "call";
  // The third slice fills page 2 exactly, 0 + 64 = 64, so the base case already touches a page's
  // upper bound.
  call.input_slices = {host_slice(1, 0, 4), host_slice(1, 4, 4), host_slice(2, 0, 64)};
  // Ends are running totals, not sizes: the first batch is slice 0, the second is slices 1 and 2.
  // A case that changes the number of slices has to keep the last end equal to it.
  call.input_batch_ends = {1, 3};
  app.host_exchange.host_calls = {call};
  return app;
}

struct ValidationCase {
  const char* name;
  std::function<void(Application&)> change;
  std::string message;  // empty: the application stays valid
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

HostCall& the_call(Application& a) { return a.host_exchange.host_calls[0]; }

// Expected messages omit the "invalid package: " prefix, which the test body adds.
const ValidationCase validation_cases[] = {
    {"Valid", [](Application&) {}, ""},
    {"NoTilesBeforeEverythingElse",
     [](Application& a) {
       a.tiles.clear();
       // 0x12 is not a multiple of 4, so this write is faulty as well, yet the empty tile list
       // must be reported.
       a.device_config_writes = {{.config_address = 0x12, .value = 0}};
     },
     "application has no tiles"},
    {"DuplicateConfigWrite",
     [](Application& a) {
       // The values differ, so it is the address alone that makes a duplicate.
       a.device_config_writes = {{.config_address = 0x10, .value = 1},
                                 {.config_address = 0x10, .value = 2}};
     },
     "unaligned or duplicate device configuration write"},
    {"UnalignedConfigWriteBeforeTiles",
     [](Application& a) {
       a.device_config_writes = {{.config_address = 0x12, .value = 0}};
       // Adds a second tile 0, a fault that must stay hidden behind the configuration write.
       a.tiles.push_back(tile(0));
     },
     "unaligned or duplicate device configuration write"},
    {"DistinctConfigWrites",
     [](Application& a) {
       a.device_config_writes = {{.config_address = 0x10, .value = 1},
                                 {.config_address = 0x14, .value = 1}};
     },
     ""},
    {"DuplicateTile",
     [](Application& a) {
       // The repeated ids are not neighbours, so comparing adjacent tiles would miss them.
       a.tiles = {tile(3), tile(5), tile(3)};
     },
     "duplicate physical tile 3"},
    {"EarlierTileSegmentBeforeDuplicate",
     [](Application& a) {
       // Tile 5's segment starts below 0x4C000. It comes before the second tile 3 in the list and
       // is reported first, so segments cannot be left until all ids have been checked.
       a.tiles = {tile(3), tile(5, {segment(0x4B000, 0x10)}), tile(3)};
     },
     "invalid segment on tile 5: address=0x4b000 end=0x4b010 memory_size=16 data_size=0"},
    {"SegmentDataFillsMemory",
     [](Application& a) { a.tiles[0].segments = {segment(0x4C000, 0x1000, 0x1000)}; }, ""},
    {"SegmentDataExceedsMemory",
     [](Application& a) { a.tiles[0].segments = {segment(0x4C000, 0x1000, 0x1001)}; },
     "invalid segment on tile 0: address=0x4c000 end=0x4d000 memory_size=4096 data_size=4097"},
    {"SegmentEndsAtWindowEnd",
     [](Application& a) { a.tiles[0].segments = {segment(0xE7000, 0x1000)}; }, ""},
    {"SegmentEndsPastWindow",
     [](Application& a) { a.tiles[1].segments = {segment(0xE7000, 0x1001)}; },
     "invalid segment on tile 1: address=0xe7000 end=0xe8001 memory_size=4097 data_size=0"},
    {"SegmentAddressOverflow",
     [](Application& a) { a.tiles[0].segments = {segment(0xFFFFFF00, 0x200)}; },
     "segment address overflow"},
    {"SegmentsTouch",
     [](Application& a) {
       // 0x4C000 + 0x1000 = 0x4D000, just where the other segment starts. Ends are exclusive, so
       // touching is allowed, in whatever order the segments are listed.
       a.tiles[0].segments = {segment(0x4D000, 0x100), segment(0x4C000, 0x1000)};
     },
     ""},
    {"SegmentsOverlapLowerFirst",
     [](Application& a) {
       // The second range ends at 0x4D000, 4 bytes past the start of the first. The message names
       // the lower address first, not the one listed first.
       a.tiles[0].segments = {segment(0x4CFFC, 0x100), segment(0x4C000, 0x1000)};
     },
     "overlapping segments on tile 0: 0x4c000..0x4d000 and 0x4cffc..0x4d0fc"},
    {"SameStartShorterFirst",
     [](Application& a) {
       // With equal starts the shorter range, ending at 0x4C100, is named first.
       a.tiles[0].segments = {segment(0x4C000, 0x200), segment(0x4C000, 0x100)};
     },
     "overlapping segments on tile 0: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
    {"EmptySegmentInsideAnother",
     [](Application& a) {
       // A segment of size 0 covers no bytes and so overlaps nothing, even in the middle of
       // another.
       a.tiles[0].segments = {segment(0x4C000, 0x1000), segment(0x4C800, 0)};
     },
     ""},
    {"EmptySegmentWithData",
     [](Application& a) {
       // Being empty does not exempt a segment from the size check: 1 data byte exceeds 0 bytes of
       // memory.
       a.tiles[0].segments = {segment(0x4C000, 0x1000), segment(0x4C800, 0, 1)};
     },
     "invalid segment on tile 0: address=0x4c800 end=0x4c800 memory_size=0 data_size=1"},
    {"ProfilePlanPerTile",
     [](Application& a) {
       a.profile_tiles = {{.physical_tile = 0, .steps = {}}, {1, {}}};
     },
     ""},
    {"TwoProfilePlansForOneTile",
     [](Application& a) {
       a.profile_tiles = {{.physical_tile = 1, .steps = {}}, {1, {}}};
     },
     "invalid tile profile plan"},
    {"ProfilePlanWithoutTile",
     [](Application& a) { a.profile_tiles = {{.physical_tile = 9, .steps = {}}}; },
     "invalid tile profile plan"},
    {"ProfileStepIndexGap",
     [](Application& a) {
       a.profile_tiles = {{.physical_tile = 0, .steps = {{}, {}, {}}}};
       a.profile_tiles[0].steps[1].index = 1;
       // The indices jump from 1 to 3, and the missing 2 makes the plan invalid.
       a.profile_tiles[0].steps[2].index = 3;
     },
     "invalid tile profile plan"},
    {"EmptySymbolName", [](Application& a) { a.debug_symbols = {{.name = "", .value = 0}}; },
     "invalid package debug map"},
    {"RegionOfNoTile",
     [](Application& a) {
       // No tile has this id, yet the region passes: 0xFFFFFFFF stands for no tile, unlike the
       // unknown tile 7 further down.
       a.debug_regions = {{.name = "r", .physical_tile = 0xFFFFFFFF, .tile_address = 0, .size = 8}};
     },
     ""},
    {"EmptyRegion",
     [](Application& a) {
       a.debug_regions = {{.name = "r", .physical_tile = 0xFFFFFFFF, .tile_address = 0, .size = 0}};
     },
     "invalid package debug map"},
    {"RegionOverflow",
     [](Application& a) {
       // 0xFFFFFFF8 + 8 = 0x100000000, which no longer fits 32 bits. Tile 0 exists, so only the
       // end is at fault.
       a.debug_regions = {{.name = "r", .physical_tile = 0, .tile_address = 0xFFFFFFF8, .size = 8}};
     },
     "invalid package debug map"},
    {"RegionOnMissingTile",
     [](Application& a) {
       a.debug_regions = {{.name = "r", .physical_tile = 7, .tile_address = 0, .size = 8}};
     },
     "invalid package debug map"},
    {"RegionWithoutName",
     [](Application& a) {
       a.debug_regions = {{.name = "", .physical_tile = 0, .tile_address = 0, .size = 8}};
     },
     "invalid package debug map"},
    {"DebugMapBeforeBindings",
     [](Application& a) {
       a.debug_symbols = {{.name = "", .value = 0}};
       a.outputs[0].name = "in";
     },
     "invalid package debug map"},
    {"OutputNamedLikeInput", [](Application& a) { a.outputs[0].name = "in"; },
     "empty or duplicate binding in"},
    {"WeightWithoutName", [](Application& a) { a.weights = {Binding{}}; },
     "empty or duplicate binding "},
    {"SliceTooLarge", [](Application& a) { a.inputs[0].slices = {slice(0, 0x4C000, 0x100000000)}; },
     "binding in slice is too large"},
    {"SliceAddressOverflow",
     [](Application& a) { a.inputs[0].slices = {slice(0, 0x4C000, 0xFFFFFFFF)}; },
     "binding address overflow"},
    {"SliceOnMissingTile", [](Application& a) { a.outputs[0].slices = {slice(2, 0x4C000, 4)}; },
     "binding out references invalid tile memory"},
    {"SliceBelowWindow", [](Application& a) { a.outputs[0].slices = {slice(0, 0x4BFFC, 4)}; },
     "binding out references invalid tile memory"},
    {"SlicePastWindow", [](Application& a) { a.outputs[0].slices = {slice(0, 0xE7FFC, 5)}; },
     "binding out references invalid tile memory"},
    {"EmptySlicesAndOverlapsPass",
     [](Application& a) {
       // An empty slice may sit right at the window end 0xE8000, and two identical slices are fine
       // because bindings, unlike segments, may share memory.
       a.outputs[0].slices = {slice(1, 0xE8000, 0), slice(0, 0x4C000, 8), slice(0, 0x4C000, 8)};
     },
     ""},
    {"FirstBindingFaultWins",
     [](Application& a) {
       // Tile 9 does not exist. Inputs are checked before outputs, so this hides the duplicate
       // name set below.
       a.inputs[0].slices = {slice(9, 0x4C000, 4)};
       a.outputs[0].name = "in";
     },
     "binding in references invalid tile memory"},
    {"DuplicatePageWithoutCalls",
     [](Application& a) {
       // Even without host calls the page table is checked, whereas the startup page is not, as a
       // later case shows.
       a.host_exchange.host_calls.clear();
       a.host_exchange.pages.push_back({.id = 1, .size = 8});
     },
     "invalid host page table"},
    {"PageIdWithoutPage",
     [](Application& a) {
       a.host_exchange.page_ids = {1, 3};
     },
     "invalid host page table"},
    {"NoCallsNoStartupCheck",
     [](Application& a) {
       a.host_exchange.host_calls.clear();
       a.host_exchange.startup_page = 9;
     },
     ""},
    {"StartupPageMissing", [](Application& a) { a.host_exchange.startup_page = 9; },
     "invalid host startup protocol"},
    {"StartupWordAtPageEnd", [](Application& a) { a.host_exchange.startup_offset = 12; }, ""},
    {"StartupWordPastPageEnd", [](Application& a) { a.host_exchange.startup_offset = 13; },
     "invalid host startup protocol"},
    {"StartupOffsetWraps",
     [](Application& a) {
       // In 64 bits, (2^64 - 2) + 4 wraps round to 2, which would look like an end inside the
       // 16-byte page. The bound must hold without trusting that sum.
       a.host_exchange.startup_offset = std::numeric_limits<std::uint64_t>::max() - 1;
     },
     "invalid host startup protocol"},
    {"NoInvocationsBeforeBatches",
     [](Application& a) {
       the_call(a).invocations = 0;
       // No batches for 3 slices is a fault too, but the invocation count is reported first.
       the_call(a).input_batch_ends = {};
     },
     "host call call has no invocations"},
    {"InputBatchesBeforeOutputBatches",
     [](Application& a) {
       // The second end does not rise above the first. The output end below is also wrong, since
       // there are no output slices, but inputs come first.
       the_call(a).input_batch_ends = {2, 2};
       the_call(a).output_batch_ends = {1};
     },
     "host call call has invalid input batch boundary 2"},
    {"OutputBatchWithoutSlices", [](Application& a) { the_call(a).output_batch_ends = {1}; },
     "host call call has invalid output batch boundary 1"},
    {"BatchesBeforeSlices",
     [](Application& a) {
       the_call(a).input_slices[0].page = 7;
       // Covers 1 of 3 slices. This is reported ahead of the missing page 7, so batches are
       // checked before any slice is resolved.
       the_call(a).input_batch_ends = {1};
     },
     "host call call input batches cover 1 of 3 slices"},
    {"SliceOnMissingPage", [](Application& a) { the_call(a).input_slices[0].page = 7; },
     "host call call references missing page"},
    {"SliceFillsPageEnd", [](Application& a) { the_call(a).input_slices[1] = host_slice(1, 8, 8); },
     ""},
    {"SlicePastPageEnd", [](Application& a) { the_call(a).input_slices[1] = host_slice(1, 8, 9); },
     "host call call exceeds page bounds"},
    {"SliceOffsetWraps",
     [](Application& a) {
       the_call(a).output_slices = {
           host_slice(1, std::numeric_limits<std::uint64_t>::max() - 7, 16)};
       // One output slice needs a matching batch end; otherwise the batch check would fail before
       // the bounds check is reached.
       the_call(a).output_batch_ends = {1};
     },
     "host call call exceeds page bounds"},
    {"InputSlicesBeforeOutputSlices",
     [](Application& a) {
       // 60 + 8 = 68 runs past the 64-byte page 2. The output slice on missing page 8 must not be
       // reported instead.
       the_call(a).input_slices[2] = host_slice(2, 60, 8);
       the_call(a).output_slices = {host_slice(8, 0, 1)};
       the_call(a).output_batch_ends = {1};
     },
     "host call call exceeds page bounds"},
};

class ValidateApplicationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateApplicationTest, ReportsFirstFailedCheck) {
  Application app = valid_application();
  GetParam().change(app);
  // The copy shows that validate() leaves the application unchanged, whether it passes or fails.
  const Application before = app;
  auto valid = app.validate();
  EXPECT_TRUE(app == before);
  if (GetParam().message.empty()) {
    // The streamed part is evaluated only if the expectation fails, so error() is not called on a
    // valid result.
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
  } else {
    // Stops the test here, since the checks below need an error to read.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().kind(), zelk_package::PackageError::Kind::Invalid);
    EXPECT_EQ(valid.error().message(), "invalid package: " + GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, ValidateApplicationTest, ::testing::ValuesIn(validation_cases),
                         [](const auto& c) { return std::string(c.param.name); });

struct BatchCase {
  std::vector<std::uint32_t> ends;
  std::size_t slices;
  std::string message;  // empty: valid
};

// Each end must be greater than the one before, counting from 0, and at most the slice count; the
// last must equal that count. So a leading 0 is a bad boundary, while {1, 2} for 3 slices has good
// boundaries but falls short. No ends are valid only for no slices.
TEST(ValidateHostBatchEndsTest, EndsRiseToTheSliceCount) {
  const BatchCase cases[] = {
      {{1, 3}, 3, ""},
      {{3}, 3, ""},
      {{}, 0, ""},
      {{0, 3}, 3, "host call c has invalid input batch boundary 0"},
      {{2, 2}, 3, "host call c has invalid input batch boundary 2"},
      {{4}, 3, "host call c has invalid input batch boundary 4"},
      {{1, 2}, 3, "host call c input batches cover 2 of 3 slices"},
      {{}, 3, "host call c input batches cover 0 of 3 slices"},
      {{1}, 0, "host call c has invalid input batch boundary 1"},
  };
  // Supplies just the name for the messages. Its own slice lists stay empty, because the ends and
  // the count are passed separately.
  HostCall call;
  call.name = "c";
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.message);
    auto valid = zelk_package::validate_host_batch_ends(call, "input", c.ends, c.slices);
    if (c.message.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value());
      // text() carries no "invalid package: " prefix, unlike message() in the test above.
      EXPECT_EQ(valid.error().text(), c.message);
    }
  }
}

}  // namespace
