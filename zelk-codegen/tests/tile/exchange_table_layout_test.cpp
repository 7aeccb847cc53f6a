// Exchange table layout: shared address-free rows, offset tables, patch words, repeat tables.
#include "zelk_codegen/tile/exchange_table_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../exchange_problems.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"

namespace {

using zelk_codegen::exchange::ExchangeRowPatch;
using zelk_codegen::exchange::PhysicalExchangePhase;
using zelk_codegen::low::graph::ExchangePhaseId;
using zelk_codegen::tile::compact_exchange_table_bytes;
using zelk_codegen::tile::compact_exchange_table_bytes_of_tiles;
using zelk_codegen::tile::ExchangePatch;
using zelk_codegen::tile::ExchangePatchArithmetic;
using zelk_codegen::tile::ExchangePatchTable;
using zelk_codegen::tile::ExchangeSetupPatch;
using zelk_codegen::tile::layout_exchange_rows;
using zelk_codegen::tile::PlacedExchange;
using zelk_codegen::tile::TileLoweringError;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t end_word = 0x43A00000;
constexpr std::uint32_t entry = 0x41800003;
constexpr std::uint32_t delay = 0x40A00000;
// An initial send of one item from byte address 4 * a, direction class 1.
constexpr std::uint32_t send_from(std::uint32_t a) { return 0x78000000 | a << 3 | 1; }
// A PIC receive pointer to byte address 4 * v.
constexpr std::uint32_t pointer_to(std::uint32_t v) { return 0x60000000 | v; }

// A six-word row whose address fields are words 2 and 3.
Words addressed_row(std::uint32_t source, std::uint32_t destination) {
  // Words 2 and 3 lie at byte offsets 8 and 12, which is why the setup expectations below list {8,
  // 12}; the whole row takes 24 bytes. For addressed_row(0x10, 0x20) the two words are 0x78000081
  // and 0x60000020.
  return {entry, delay, send_from(source), pointer_to(destination), delay, end_word};
}

// One phase over tiles with the given rows, every tile active with incoming base 0x100.
PhysicalExchangePhase phase_of(std::uint32_t id, std::vector<Words> rows,
                               std::vector<std::vector<ExchangeRowPatch>> patches = {}) {
  // The count must be read before rows is moved into programs below, since the per-tile lists are
  // sized from it.
  const std::size_t tiles = rows.size();
  PhysicalExchangePhase phase;
  phase.active.assign(tiles, true);
  phase.programs = std::move(rows);
  // The tests expect this 0x100 back in each placed row of an executable tile; a filler row has 0
  // instead.
  phase.incoming_bases = std::vector<std::uint32_t>(tiles, 0x100);
  phase.tile_horizons.assign(tiles, 1);
  phase.activities.resize(tiles);
  // With no patches given, each tile still gets its own empty list, so the list is as long as the
  // others. A caller that passes patches must supply one list per tile itself.
  phase.repeat_patches =
      patches.empty() ? std::vector<std::vector<ExchangeRowPatch>>(tiles) : std::move(patches);
  phase.outgoing_bases.resize(tiles);
  phase.phase = id;
  phase.horizon = 1;
  return phase;
}

// The expected table is laid out in phase order: shared row at 0..24, offset table at 24..32,
// phase 1's words at 32..40, phase 2's words at 40..48, and phase 3's own row at 48..60. The setup
// words are what turns the shared row back into a user's row.
TEST(ExchangeTableLayout, SharesAddressFreeRowsAndStoresEachUsersWords) {
  // A and B differ only at words 2 and 3; C is used once.
  const std::vector<PhysicalExchangePhase> phases = {
      phase_of(1, {addressed_row(0x10, 0x20)}),
      phase_of(2, {addressed_row(0x30, 0x40)}),
      phase_of(3, {{entry, delay, end_word}}),
  };
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->bytes, 60u);
  const Words free_row = {entry, delay, send_from(0), pointer_to(0), delay, end_word};
  EXPECT_EQ(
      layout->exchanges.at(ExchangePhaseId{1}),
      (PlacedExchange{free_row,
                      0,
                      {},
                      ExchangeSetupPatch{{8, 12}, 24, {send_from(0x10), pointer_to(0x20)}, 32},
                      0x100,
                      true}));
  // The second user has the same offsets, so it points at the same row (0) and the same offset
  // table (24) and adds only its two words at 40.
  EXPECT_EQ(
      layout->exchanges.at(ExchangePhaseId{2}),
      (PlacedExchange{free_row,
                      0,
                      {},
                      ExchangeSetupPatch{{8, 12}, 24, {send_from(0x30), pointer_to(0x40)}, 40},
                      0x100,
                      true}));
  // A row with a single user keeps its full words and has no setup; its three words run from 48 to
  // 60, the end of the table.
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId{3}),
            (PlacedExchange{{entry, delay, end_word}, 48, {}, std::nullopt, 0x100, true}));
}

TEST(ExchangeTableLayout, RowsAlreadyFreeOfAddressesShareWithoutSetup) {
  // With both addresses 0 the row equals its own address-free form, so neither user has a
  // differing word to store and the table is just the 24-byte row.
  const Words row = addressed_row(0, 0);
  const std::vector<PhysicalExchangePhase> phases = {phase_of(1, {row}), phase_of(2, {row})};
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->bytes, 24u);
  for (const auto& [id, placed] : layout->exchanges) {
    EXPECT_EQ(placed, (PlacedExchange{row, 0, {}, std::nullopt, 0x100, true})) << id.value;
  }
}

// An offset table can be reused only when a user's differing positions match it exactly. Writing
// phase 3's two words through phase 2's one-entry table would leave the word at offset 8 without
// its address.
TEST(ExchangeTableLayout, UserWithOtherAddressPositionsStoresItsOwnOffsetTable) {
  // The first user's addresses are 0, so it has no differing words and no offset table; the second
  // user's words must still land at its own offsets.
  const std::vector<PhysicalExchangePhase> phases = {
      phase_of(1, {addressed_row(0, 0)}), phase_of(2, {addressed_row(0, 0x40)}),
      phase_of(3, {addressed_row(0x10, 0x20)}), phase_of(4, {addressed_row(0x50, 0x60)})};
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // Phase 1 does share the row, but it equals the address-free form, so the absence of a setup
  // does not mean that the row has one user.
  EXPECT_FALSE(layout->exchanges.at(ExchangePhaseId{1}).setup.has_value());
  // Phase 2 defines the row's table (12) at 24 and its word at 28; phase 3 differs at 8 and 12,
  // so it stores the table (8, 12) at 32 and its words at 40; phase 4 stores its own table too.
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId{2}).setup,
            (ExchangeSetupPatch{{12}, 24, {pointer_to(0x40)}, 28}));
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId{3}).setup,
            (ExchangeSetupPatch{{8, 12}, 32, {send_from(0x10), pointer_to(0x20)}, 40}));
  // Phase 4's offsets equal phase 3's, yet they are stored again: reuse is expected only of the
  // first table stored for the row, here (12).
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId{4}).setup,
            (ExchangeSetupPatch{{8, 12}, 48, {send_from(0x50), pointer_to(0x60)}, 56}));
  // The row takes 24 bytes, phase 2 adds 4 + 4, and phases 3 and 4 add 8 + 8 each: 24 + 8 + 16 +
  // 16 = 64.
  EXPECT_EQ(layout->bytes, 64u);
}

// Three or more values with a constant step become a rule of first value and step, which takes no
// table space. The other lists are stored word by word after the row. The one-word row fills bytes
// 0..4, so a stored table starts at 4.
TEST(ExchangeTableLayout, RepeatPatchesBecomeRulesOrTables) {
  struct Case {
    const char* name;
    Words values;
    ExchangePatch placed;
    std::uint32_t bytes;
  };
  // The step is taken modulo 2^32: in Wrapping, 1 + 0xFFFFFFFE gives 0xFFFFFFFF, and adding the
  // step again gives 0xFFFFFFFD. Two values have a trivially constant step but are still expected
  // as a table, 4 + 8 = 12 bytes. An empty list gives an empty table that adds no bytes.
  const Case cases[] = {
      {"Step4", {5, 9, 13}, {ExchangePatchArithmetic{5, 4}, 7}, 4},
      {"Stride0", {7, 7, 7}, {ExchangePatchArithmetic{7, 0}, 7}, 4},
      {"Wrapping", {1, 0xFFFFFFFF, 0xFFFFFFFD}, {ExchangePatchArithmetic{1, 0xFFFFFFFE}, 7}, 4},
      {"TwoValues", {5, 9}, {ExchangePatchTable{{5, 9}, 4}, 7}, 12},
      {"Uneven", {5, 9, 14}, {ExchangePatchTable{{5, 9, 14}, 4}, 7}, 16},
      {"Empty", {}, {ExchangePatchTable{{}, 4}, 7}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7 beside the values must come back unchanged in the placed patch, whichever form the
    // values take.
    const std::vector<PhysicalExchangePhase> phases = {
        phase_of(1, {{end_word}}, {{ExchangeRowPatch{c.values, 7}}})};
    auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(layout->exchanges.at(ExchangePhaseId{1}).patches, std::vector{c.placed});
    EXPECT_EQ(layout->bytes, c.bytes);
  }
}

// Two patched rows with equal words may share storage only if their phase ids are equal too. Both
// halves of this test end at 64 bytes, so the byte count alone cannot tell sharing from separate
// rows; the checks on the setup do that.
TEST(ExchangeTableLayout, PatchedRowsShareOnlyWithinTheirPhaseId) {
  const Words row = addressed_row(0x10, 0x20);
  const std::vector<std::vector<ExchangeRowPatch>> patched = {{ExchangeRowPatch{{1, 2}, 0}}};
  const std::vector<PhysicalExchangePhase> other_ids = {phase_of(1, {row}, patched),
                                                        phase_of(2, {row}, patched)};
  auto apart = layout_exchange_rows(other_ids, 0, 1, 0, false);
  ASSERT_TRUE(apart.has_value()) << apart.error().message();
  // Each row stands alone (24 bytes) with its two-value table (8 bytes).
  EXPECT_EQ(apart->bytes, 24u + 8 + 24 + 8);
  // Each row here keeps its real address words in place, so there is nothing to write before use.
  // A setup would mean that the rows had been merged into an address-free form.
  EXPECT_FALSE(apart->exchanges.at(ExchangePhaseId{2}).setup.has_value());

  const std::vector<PhysicalExchangePhase> same_id = {phase_of(5, {row}, patched),
                                                      phase_of(5, {row}, patched)};
  auto together = layout_exchange_rows(same_id, 0, 1, 0, false);
  ASSERT_TRUE(together.has_value()) << together.error().message();
  // Shared row 24, offset table 8, then per phase words 8 and table 8; the later record wins.
  EXPECT_EQ(together->bytes, 24u + 8 + 8 + 8 + 8 + 8);
  // The result is keyed by phase id, so the two records collapse into one entry although the space
  // of both was laid out.
  ASSERT_EQ(together->exchanges.size(), 1u);
  // The pieces lie in this order: row 0..24, offsets 24..32, first words 32..40, first table
  // 40..48, second words 48..56, second table 56..64. Address 48 therefore shows that the
  // surviving entry is the second record's.
  EXPECT_EQ(together->exchanges.at(ExchangePhaseId{5}).setup->words_address, 48u);
}

// A repeated id replaces the earlier entry in the map but does not give back its space, so the 8
// bytes of the first row still count.
TEST(ExchangeTableLayout, RepeatedPhaseIdKeepsLaterRecordAndBothRows) {
  const std::vector<PhysicalExchangePhase> phases = {phase_of(4, {{entry, end_word}}),
                                                     phase_of(4, {{entry, delay, end_word}})};
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->bytes, 20u);  // 8, then the second row at 8..20
  ASSERT_EQ(layout->exchanges.size(), 1u);
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId{4}).address, 8u);
}

// For a tile at or past the executable count the phase's own row, patches, base and active flag
// are all ignored. Tile 1 with count 1 gets a one-word row shared by both phases, marked inactive
// and with incoming base 0, although phase_of made it active with base 0x100.
TEST(ExchangeTableLayout, TilesBeyondExecutableCountShareOneFillerRow) {
  const std::vector<PhysicalExchangePhase> phases = {
      phase_of(1, {addressed_row(1, 2), addressed_row(3, 4)}, {{}, {ExchangeRowPatch{{1}, 0}}}),
      phase_of(2, {addressed_row(5, 6), addressed_row(7, 8)})};
  auto layout = layout_exchange_rows(phases, 1, 1, 13, false);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // The base 13 is rounded up to 16 and the filler word ends at 20. The field holds the end
  // address of the table, not its length, so it depends on the base.
  EXPECT_EQ(layout->bytes, 20u);
  for (const auto& [id, placed] : layout->exchanges) {
    EXPECT_EQ(placed, (PlacedExchange{{end_word}, 16, {}, std::nullopt, 0, false})) << id.value;
  }
}

// With nothing to place, the result is the base rounded up to a multiple of 8: 9 becomes 16, while
// 0xFFFFFFF8 is already aligned and must pass without overflowing.
TEST(ExchangeTableLayout, EmptyPhaseListGivesAlignedBase) {
  auto layout = layout_exchange_rows({}, 0, 1, 9, false);
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(layout->exchanges.empty());
  EXPECT_EQ(layout->bytes, 16u);
  auto top = layout_exchange_rows({}, 0, 1, 0xFFFFFFF8, false);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->bytes, 0xFFFFFFF8u);
}

// Errors must come back as values with the exact message. The address cases probe both sides of
// the 32-bit limit; the missing-entry cases shorten one per-tile list so that tile 1 has no
// element in it.
TEST(ExchangeTableLayout, ReportsOverflowAndMissingRows) {
  PhysicalExchangePhase no_active = phase_of(1, {{end_word}, {end_word}});
  // Only the active list is cut here and only the programs list below, so each of the two lookups
  // is shown to be checked on its own.
  no_active.active.resize(1);
  PhysicalExchangePhase no_program = phase_of(1, {{end_word}, {end_word}});
  no_program.programs.resize(1);
  const Words four = {entry, delay, delay, end_word};
  const std::vector<PhysicalExchangePhase> four_words = {phase_of(1, {four, four})};
  const std::vector<PhysicalExchangePhase> three_words = {phase_of(1, {{entry, delay, end_word}})};
  const std::vector<PhysicalExchangePhase> without_active = {no_active};
  const std::vector<PhysicalExchangePhase> without_program = {no_program};
  struct Case {
    const char* name;
    // The span does not own its phases, so the vectors it views are named locals that outlive the
    // case list.
    std::span<const PhysicalExchangePhase> phases;
    std::uint32_t base;
    std::string message;
  };
  // Rounding 0xFFFFFFF9 up to a multiple of 8 already passes the 32-bit range, even with no
  // phases. Four words from 0xFFFFFFF0 end at exactly 2^32, which the 32-bit end address cannot
  // hold, so that is an overflow too.
  const Case cases[] = {
      {"BaseAtTop", {}, 0xFFFFFFF9, "tile-program address arithmetic overflowed"},
      {"RowEndsAt2To32", four_words, 0xFFFFFFF0, "tile-program address arithmetic overflowed"},
      {"NoActiveEntry", without_active, 0, "exchange phase has no row for tile 1"},
      {"NoProgramEntry", without_program, 0, "exchange phase has no row for tile 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = layout_exchange_rows(c.phases, 1, 2, c.base, false);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), c.message);
  }
  // One word fewer fits: 0xFFFFFFF0 + 12 = 0xFFFFFFFC is the counterpart of the four-word case.
  auto fits = layout_exchange_rows(three_words, 0, 1, 0xFFFFFFF0, false);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->bytes, 0xFFFFFFFCu);
}

// The last argument turns on a check of each active row against the data its phase sends and
// receives on that tile. By the addresses used here an element spans 0x4000 bytes, so a row at 0
// collides with data at 0x200 although their bytes do not overlap.
TEST(ExchangeTableLayout, DiagnoseRefusesRowsThatShareAnElementWithTheirData) {
  using zelk_codegen::exchange::ExchangeActivity;
  using zelk_codegen::exchange::ExchangeActivityKind;
  // Tile 0 sends from 0x200 (the row's element 0) and receives at 0x4000 (element 1).
  auto phase = phase_of(9, {{entry, delay, end_word}});
  // The harmless receive is listed first, so a check that merely reported the first activity would
  // name transfer 3 instead of the expected 5.
  phase.activities[0] = {
      {.transfer = 3, .address = 0x4000, .words = 4, .kind = ExchangeActivityKind::Receive},
      {.transfer = 5, .address = 0x200, .words = 4, .kind = ExchangeActivityKind::Send}};
  const std::vector<PhysicalExchangePhase> phases = {phase};
  auto refused = layout_exchange_rows(phases, 0, 1, 0, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "tile 0 phase ExchangePhaseId(9) exchange row at 0x0 shares an SRAM element with "
            "transfer 5 Send data at 0x200");
  // From 0x8000 the row lies in element 2, apart from both.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0x8000, true).has_value());
  // Without the flag, or for an inactive row, nothing is checked.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0, false).has_value());
  auto inactive = phases;
  // The flag is cleared on a copy, leaving the original phases active for the case that follows.
  inactive[0].active[0] = false;
  EXPECT_TRUE(layout_exchange_rows(inactive, 0, 1, 0, true).has_value());

  auto undecodable = phases;
  // The row now ends in a word whose payload is cut off. It is placed at 0x8000, where the intact
  // row passed, so the failure must come from decoding the row and not from a shared element.
  undecodable[0].programs.set(0, {entry, 0xF0000001});
  auto failed = layout_exchange_rows(undecodable, 0, 1, 0x8000, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TileLoweringError::Kind::ExchangeDiagnostic);
  EXPECT_EQ(failed.error().message(),
            "exchange schedule is not encodable: truncated SENDPICP payload");
}

// Applies each setup the way a user of the table would and compares the result with the scheduled
// row. This checks that sharing loses nothing on realistic rows, where the earlier tests use
// hand-made ones.
TEST(ExchangeTableLayout, ScheduledRowsAreRestoredFromTheirSharedForm) {
  // One generated problem scheduled as the audit does, with all its addresses moved by 0x10000
  // per phase (the same timing, so rows that differ only in addresses), plus one other problem.
  // The data lies below 0x60000, so rows placed from 0xC0000 share no SRAM element with it.
  using zelk_codegen::exchange::test::generated_problem;
  constexpr std::uint16_t tiles = 16;
  std::vector<zelk_codegen::exchange::ExchangeScheduleProblem> problems;
  for (std::uint32_t k = 0; k < 3; ++k) {
    auto moved = generated_problem(k, tiles, 30, 1);
    for (auto& transfer : moved.transfers) {
      // Sources and destinations move by the same amount, 0, 0x10000 and 0x20000 for k = 0, 1 and
      // 2, so the address relations within a problem are kept.
      for (auto& address : transfer.source_addresses) address += 0x10000 * k;
      for (auto& destination : transfer.destinations) destination.address += 0x10000 * k;
    }
    problems.push_back(std::move(moved));
  }
  problems.push_back(generated_problem(3, tiles, 30, 2));
  std::vector<PhysicalExchangePhase> phases;
  for (const auto& problem : problems) {
    auto scheduled = zelk_codegen::exchange::replay::schedule_exchange_problem_with_priority(
        tiles, problem, {5, 256});
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    phases.push_back(std::move(scheduled->physical));
  }
  // Counts the rows that really went through a setup. Without the check that it is above 0, the
  // test would also pass if no row were ever shared.
  std::size_t restored = 0;
  std::uint32_t largest = 0;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    SCOPED_TRACE(tile);
    auto layout = layout_exchange_rows(phases, tile, tiles, 0xC0000, true);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    for (const auto& phase : phases) {
      const PlacedExchange& placed = layout->exchanges.at(ExchangePhaseId{phase.phase});
      // The placed words may be the shared form, so the patching is done on a copy.
      Words row = placed.words;
      if (placed.setup) {
        ++restored;
        // Offsets and words are parallel lists; the loop indexes both by k, so unequal lengths
        // must stop the test first.
        ASSERT_EQ(placed.setup->offsets.size(), placed.setup->words.size());
        for (std::size_t k = 0; k < placed.setup->offsets.size(); ++k) {
          // Offsets are in bytes and the row is indexed in words: offset 12 becomes index 3. Using
          // at() makes an offset beyond the row throw instead of writing outside it.
          row.at(placed.setup->offsets[k] / 4) = placed.setup->words[k];
        }
      }
      EXPECT_EQ(row, phase.programs[tile]) << "phase " << phase.phase;
      EXPECT_EQ(placed.active, phase.active[tile]);
    }
    // The end address equals the table size only when the base is 0, so the size is measured on a
    // second layout. The element check is off there because rows placed from 0 may share an
    // element with the data.
    auto from_zero = layout_exchange_rows(phases, tile, tiles, 0, false);
    ASSERT_TRUE(from_zero.has_value());
    largest = std::max(largest, from_zero->bytes);
  }
  EXPECT_GT(restored, 0u);
  EXPECT_EQ(compact_exchange_table_bytes(phases, tiles, tiles), largest);
}

// The size is the maximum over tiles, not their sum. With all three tiles executable, tile 0 needs
// 4 bytes, tile 1 needs 48 and tile 2 needs 8, since its equal rows are stored once.
TEST(CompactExchangeTableBytes, TakesTheLargestTileTable) {
  const std::vector<PhysicalExchangePhase> phases = {
      phase_of(1, {{end_word}, addressed_row(1, 2), {entry, end_word}}),
      phase_of(2, {{end_word}, addressed_row(3, 4), {entry, end_word}})};
  // Tile 1: shared row 24, offsets 8, words 8 + 8.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 3, 3), 48u);
  // Beyond the executable count a tile holds only its filler row.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 3, 1), 4u);
  EXPECT_EQ(compact_exchange_table_bytes(phases, 0, 0), 0u);
  // Without phases not even a filler row is needed, so the size is 0 for three tiles as well.
  EXPECT_EQ(compact_exchange_table_bytes({}, 3, 3), 0u);

  // The phases hold rows for tiles 0 to 2, so asking for a fourth tile fails and the error names
  // tile 3.
  auto missing = compact_exchange_table_bytes(phases, 4, 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), TileLoweringError::missing_exchange_row(3));
}

// Compares the combined size computation with the maximum of single-tile layouts, then checks
// which error wins when lists are short, and last that separate tile ranges can be merged into the
// same answer.
TEST(CompactExchangeTableBytes, AgreesWithEveryTilesLayoutOverManyTiles) {
  // Tiles are laid out in blocks; 70 tiles span several, and the phases mix scheduled rows with
  // rows that repeat, share their address-free form or carry repeat patches.
  using zelk_codegen::exchange::test::generated_problem;
  constexpr std::uint16_t tiles = 70;
  std::vector<PhysicalExchangePhase> phases;
  for (std::uint32_t k = 0; k < 3; ++k) {
    auto scheduled = zelk_codegen::exchange::replay::schedule_exchange_problem_with_priority(
        tiles, generated_problem(k, tiles, 60, k + 1), {5, 256});
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    phases.push_back(std::move(scheduled->physical));
  }
  for (std::uint32_t id = 3; id < 6; ++id) {
    std::vector<Words> rows;
    std::vector<std::vector<ExchangeRowPatch>> patches(tiles);
    for (std::uint32_t t = 0; t < tiles; ++t) {
      // Tiles divisible by 3 have the same one-word row in all three phases; the others differ
      // only in their addresses, such as addressed_row(3, 4) for tile 1 with id 3.
      rows.push_back(t % 3 == 0 ? Words{end_word} : addressed_row(t * id, t + id));
      // Two values are stored as a table, so these patches add bytes: tile 7 with id 3 gets {7,
      // 17}. Tiles divisible by 21 combine the one-word row with a patch.
      if (t % 7 == 0) patches[t] = {ExchangeRowPatch{{t, 2 * t + id}, 0}};
    }
    phases.push_back(phase_of(id, std::move(rows), std::move(patches)));
  }
  // The counts cover all tiles executable, a boundary inside the tile range, and filler rows
  // alone.
  for (std::uint16_t executable : {tiles, std::uint16_t{45}, std::uint16_t{0}}) {
    SCOPED_TRACE(executable);
    std::uint32_t largest = 0;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      auto layout = layout_exchange_rows(phases, tile, executable, 0, false);
      ASSERT_TRUE(layout.has_value()) << layout.error().message();
      largest = std::max(largest, layout->bytes);
    }
    EXPECT_EQ(compact_exchange_table_bytes(phases, tiles, executable), largest);
  }

  // The first tile that fails gives the error, whether its program is missing or, further on,
  // its active flag.
  auto short_lists = phases;
  // Entries 0 to 49 remain, so tile 50 is the first without a program.
  short_lists[4].programs.resize(50);
  EXPECT_EQ(compact_exchange_table_bytes(short_lists, tiles, tiles),
            std::unexpected(TileLoweringError::missing_exchange_row(50)));
  // The programs list is still short at 50, but tile 40 now lacks its active flag. The lower tile
  // must win although its fault is of the other kind.
  short_lists[1].active.resize(40);
  EXPECT_EQ(compact_exchange_table_bytes(short_lists, tiles, tiles),
            std::unexpected(TileLoweringError::missing_exchange_row(40)));
  // Beyond the executable count nothing of a phase is read.
  std::uint32_t largest = 0;
  // Tiles 0 to 39 are within both shortened lists. Tile 40 is the first past the count and stands
  // for the remaining fillers.
  for (std::uint16_t tile = 0; tile <= 40; ++tile) {
    auto layout = layout_exchange_rows(short_lists, tile, 40, 0, false);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    largest = std::max(largest, layout->bytes);
  }
  EXPECT_EQ(compact_exchange_table_bytes(short_lists, tiles, 40), largest);

  // Tile ranges, combined by their maximum and their lowest failing range, give the whole.
  std::vector<const PhysicalExchangePhase*> listed;
  for (const auto& phase : phases) listed.push_back(&phase);
  std::vector<const PhysicalExchangePhase*> listed_short;
  for (const auto& phase : short_lists) listed_short.push_back(&phase);
  for (std::uint16_t executable : {tiles, std::uint16_t{45}, std::uint16_t{0}}) {
    // Splits 0 and 70 leave one range empty, which must succeed and not raise the maximum. Splits
    // 44, 45 and 46 put the cut just before, at and just after the executable count of 45.
    for (const int split : {0, 1, 33, 44, 45, 46, 69, 70}) {
      SCOPED_TRACE(testing::Message() << executable << " split at " << split);
      const auto at = static_cast<std::uint16_t>(split);
      auto low = compact_exchange_table_bytes_of_tiles(listed, 0, at, executable);
      auto high = compact_exchange_table_bytes_of_tiles(listed, at, tiles, executable);
      // Both results are dereferenced in the next check, so a failed range has to end the test
      // here.
      ASSERT_TRUE(low.has_value() && high.has_value());
      EXPECT_EQ(std::max(*low, *high), compact_exchange_table_bytes(phases, tiles, executable));
    }
  }
  // The range starts past tile 40, so its own first failing tile, 41, is reported; a caller
  // merging ranges has to keep the error of the lowest one.
  EXPECT_EQ(compact_exchange_table_bytes_of_tiles(listed_short, 41, 70, tiles),
            std::unexpected(TileLoweringError::missing_exchange_row(41)));
  // The end of a range is exclusive: tile 40, which has no active flag, is not read, so the
  // shortened phases give the same size as the full ones.
  EXPECT_EQ(compact_exchange_table_bytes_of_tiles(listed_short, 20, 40, tiles),
            compact_exchange_table_bytes_of_tiles(listed, 20, 40, tiles));
}

}  // namespace
