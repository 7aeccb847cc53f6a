// Phase validation: each check with its text, in the order that decides which text is reported.
#include "zelk_codegen/exchange/exchange_schedule_validation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../exchange_problems.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/tile/exchange_table_layout.h"

namespace {

using zelk_codegen::exchange::ExchangeActivity;
using zelk_codegen::exchange::ExchangeActivityKind;
using zelk_codegen::exchange::ExchangeItemWidth;
using zelk_codegen::exchange::ExchangeRowPatch;
using zelk_codegen::exchange::ExchangeScheduleProblem;
using zelk_codegen::exchange::ExchangeScheduleTransfer;
using zelk_codegen::exchange::OutgoingExchangeBase;
using zelk_codegen::exchange::PhysicalExchangePhase;
using zelk_codegen::exchange::validate_exchange_schedule;

// Runs `validate_exchange_schedule` on hand-built phases with small changes and on scheduled
// phases that are altered afterwards. The table tests start from `valid_scenario`, let one `Case`
// edit the problem or the phase, and compare the whole error text, which also pins down which
// check comes first. The remaining tests cover a phase without tiles, a scheduled phase checked
// against a wrong word count or with swapped programs, and a phase whose validation lists were
// released. That last one must keep its table size yet no longer validate.
constexpr std::uint32_t end_word = 0x43A00000;
constexpr auto Send = ExchangeActivityKind::Send;
constexpr auto Receive = ExchangeActivityKind::Receive;
constexpr auto PartnerBusy = ExchangeActivityKind::PartnerBusy;

// A program that decodes to `cycles` cycles: one delay, then the end word.
std::vector<std::uint32_t> program_of(std::uint32_t cycles) {
  // Zero needs its own branch because cycles - 1 would wrap to 0xFFFFFFFF and overwrite the opcode
  // bits. The delay word carries its length minus one: 14 cycles give 0x40A0000D, and the end word
  // adds none. Only small counts are meant, as the OR does not mask the operand.
  if (cycles == 0) return {end_word};
  return {0x40A00000 | (cycles - 1), end_word};
}

// Times are cycles with start <= bus_end <= end. The bus interval runs from `start` up to but not
// including `bus_end`, so 2..6 and 6..8 on one tile touch without overlapping; `end` may lie later
// than `bus_end`.
ExchangeActivity activity(std::uint32_t transfer, ExchangeActivityKind kind, std::uint32_t start,
                          std::uint32_t bus_end, std::uint32_t end, std::uint32_t address,
                          std::uint32_t words) {
  return {.transfer = transfer,
          .start = start,
          .bus_end = bus_end,
          .end = end,
          .address = address,
          .words = words,
          .kind = kind};
}

// The two halves must describe the same transfers: an activity's `transfer` is an index into
// `problem.transfers`, and its address and word count are compared with that entry. A case that
// edits one half often has to edit the other to reach the check it is after.
struct Scenario {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;
};

// Phase 7 on five tiles:
//   t0: tile 0 -> tile 1, 4 words      (send 0..4..6 on 0, receive 2..6..8 on 1)
//   t1: tile 2 (+ partner 3) -> tile 0, paired, 4 words
//                                      (send 8..10..12 on 2, partner busy 8..12..12 on 3,
//                                       receive 10..12..14 on 0)
//   t2: tile 3 -> tile 1, 2 words      (send 0..2..3 on 3, receive 6..8..8 on 1)
//   tile 4 idle.
Scenario valid_scenario() {
  Scenario s;
  s.problem.phase = 7;
  s.problem.transfers = {
      ExchangeScheduleTransfer{0, {0x1000}, {{1, 0x2000}}, 4, ExchangeItemWidth::Word32},
      ExchangeScheduleTransfer{2, {0x3000}, {{0, 0x8000}}, 4, ExchangeItemWidth::Paired64},
      ExchangeScheduleTransfer{3, {0x5000}, {{1, 0x6000}}, 2, ExchangeItemWidth::Word32},
  };
  auto& phase = s.phase;
  // Each value is the latest `end` among that tile's activities below, for example max(6, 14) = 14
  // on tile 0 and max(6 + 2, 8) = 8 on tile 1. The active flags and programs are derived from the
  // same list, so the decoded-horizon and active-state checks agree with it.
  const std::vector<std::uint32_t> horizons = {14, 8, 12, 12, 0};
  phase.tile_horizons = horizons;
  for (std::uint32_t h : horizons) {
    phase.active.push_back(h != 0);
    phase.programs.push_back(program_of(h));
  }
  // Validation does not compare these bases with the receive addresses: ElementWrittenAfterRead
  // moves tile 0's receive to 0x1100, leaves its base at 0x8000 and still passes.
  phase.incoming_bases = {0x8000, 0x2000, 0, 0, 0};
  phase.activities = {
      {activity(0, Send, 0, 4, 6, 0x1000, 4), activity(1, Receive, 10, 12, 14, 0x8000, 4)},
      {activity(0, Receive, 2, 6, 8, 0x2000, 4), activity(2, Receive, 6, 8, 8, 0x6000, 2)},
      {activity(1, Send, 8, 10, 12, 0x3000, 4)},
      {activity(2, Send, 0, 2, 3, 0x5000, 2), activity(1, PartnerBusy, 8, 12, 12, 0x3000, 4)},
      {},
  };
  // Both lists need one entry per tile even though a standalone phase uses neither; their entries
  // must stay empty, because a filled one is reported as repeat relocation.
  phase.repeat_patches.resize(5);
  phase.outgoing_bases.resize(5);
  phase.phase = 7;
  // Must equal the largest tile horizon, here 14 from tile 0.
  phase.horizon = 14;
  return s;
}

struct Case {
  const char* name;
  std::function<void(Scenario&)> change;
  std::string message;  // empty: the phase passes
};

// Validation stops at its first failure, so a change has to leave the earlier checks satisfied or
// the case reports another text. New cases should be traced against `valid_scenario` by hand:
// EndPastHorizon sets an end of 9 on tile 1, whose horizon is 8, and BusEndBeforeStart sets a bus
// end of 1 on a receive that starts at 2.
const Case cases[] = {
    {"Valid", [](Scenario&) {}, ""},
    {"IdDecidesOverLengths",
     [](Scenario& s) {
       // Two faults at once: the empty `active` list would fail the length check, so seeing the id
       // text proves that the id is compared first.
       s.phase.phase = 8;
       s.phase.active.clear();
     },
     "exchange-schedule invariant failed: phase id 8 differs from snapshot phase 7"},
    {"ActiveLength", [](Scenario& s) { s.phase.active.pop_back(); },
     "exchange-schedule invariant failed: phase 7 has 4 active entries for 5 tiles"},
    {"ProgramsLength", [](Scenario& s) { s.phase.programs.push_back({}); },
     "exchange-schedule invariant failed: phase 7 has 6 programs entries for 5 tiles"},
    {"IncomingBasesLength", [](Scenario& s) { s.phase.incoming_bases.pop_back(); },
     "exchange-schedule invariant failed: phase 7 has 4 incoming bases entries for 5 tiles"},
    {"TileHorizonsLength", [](Scenario& s) { s.phase.tile_horizons.pop_back(); },
     "exchange-schedule invariant failed: phase 7 has 4 tile horizons entries for 5 tiles"},
    {"ActivitiesLength", [](Scenario& s) { s.phase.activities.pop_back(); },
     "exchange-schedule invariant failed: phase 7 has 4 activities entries for 5 tiles"},
    {"RepeatPatchesLength", [](Scenario& s) { s.phase.repeat_patches.pop_back(); },
     "exchange-schedule invariant failed: phase 7 has 4 repeat patches entries for 5 tiles"},
    {"OutgoingBasesLength", [](Scenario& s) { s.phase.outgoing_bases.pop_back(); },
     "exchange-schedule invariant failed: phase 7 has 4 outgoing bases entries for 5 tiles"},
    {"RepeatPatch", [](Scenario& s) { s.phase.repeat_patches.set(4, {ExchangeRowPatch{}}); },
     "exchange-schedule invariant failed: standalone phase 7 unexpectedly contains repeat "
     "relocation"},
    {"OutgoingBase", [](Scenario& s) { s.phase.outgoing_bases[0] = OutgoingExchangeBase{}; },
     "exchange-schedule invariant failed: standalone phase 7 unexpectedly contains repeat "
     "relocation"},
    {"PhaseHorizon", [](Scenario& s) { s.phase.horizon = 13; },
     "exchange-schedule invariant failed: phase 7 horizon 13 differs from maximum tile horizon 14"},
    {"PartnerLookup",
     [](Scenario& s) {
       // The new paired transfer also has no activities, yet the lookup error is what comes out,
       // so partners are resolved before activities are counted. Tile numbers in the q40 table end
       // at 1471, which makes 1472 the first one to fail.
       s.problem.transfers.push_back(
           ExchangeScheduleTransfer{1472, {0}, {{0, 0}}, 2, ExchangeItemWidth::Paired64});
     },
     "logical tile 1472 is out of range"},
    {"PartnerBeyondTileCount",
     [](Scenario& s) {
       // Tile 4's partner, tile 5, lies beyond the tile count but in the q40 table: the lookup
       // succeeds and the missing activities are what fails.
       s.problem.transfers.push_back(
           ExchangeScheduleTransfer{4, {0x100}, {{0, 0xC000}}, 2, ExchangeItemWidth::Paired64});
     },
     "exchange-schedule invariant failed: phase 7 transfer 3 has 0 send activities"},
    {"Undecodable", [](Scenario& s) { s.phase.programs.set(4, {0xF0000001}); },
     "exchange schedule is not encodable: truncated SENDPICP payload"},
    {"DecodedHorizon", [](Scenario& s) { s.phase.programs.set(1, program_of(9)); },
     "exchange-schedule invariant failed: phase 7 tile 1 decoded horizon 9 differs from 8"},
    {"InactiveWithActivities", [](Scenario& s) { s.phase.active[1] = false; },
     "exchange-schedule invariant failed: phase 7 tile 1 has inconsistent active state"},
    {"IdleMarkedActive", [](Scenario& s) { s.phase.active[4] = true; },
     "exchange-schedule invariant failed: phase 7 tile 4 has inconsistent active state"},
    {"PartnerWithoutActivities",
     [](Scenario& s) {
       // Clearing tile 3 removes both the partner-busy entry of transfer 1 and the send of
       // transfer 2. The next two lines drop transfer 2 and its receive on tile 1, leaving the
       // partner-busy entry as the only thing absent. Tile 3 remains active with horizon 12, and
       // the active-state check accepts that. Tile 1 keeps its horizon of 8 through the receive of
       // transfer 0.
       s.phase.activities[3].clear();
       s.problem.transfers.pop_back();
       s.phase.activities[1].pop_back();
     },
     "exchange-schedule invariant failed: phase 7 transfer 1 has 0 partner-busy activities, "
     "expected 1"},
    {"EndPastHorizon", [](Scenario& s) { s.phase.activities[1][0].end = 9; },
     "exchange-schedule invariant failed: phase 7 tile 1 transfer 0 has invalid cycle interval"},
    {"BusEndBeforeStart", [](Scenario& s) { s.phase.activities[1][0].bus_end = 1; },
     "exchange-schedule invariant failed: phase 7 tile 1 transfer 0 has invalid cycle interval"},
    {"MissingTransfer", [](Scenario& s) { s.phase.activities[1][0].transfer = 3; },
     "exchange-schedule invariant failed: phase 7 tile 1 references missing transfer 3"},
    {"WordCount", [](Scenario& s) { s.phase.activities[1][0].words = 5; },
     "exchange-schedule invariant failed: phase 7 tile 1 transfer 0 has wrong word count"},
    {"SendOffItsSource",
     [](Scenario& s) { s.phase.activities[1].push_back(activity(0, Send, 0, 4, 6, 0x1000, 4)); },
     "exchange-schedule invariant failed: phase 7 transfer 0 has a mismatched send activity"},
    {"SendFromOtherAddress", [](Scenario& s) { s.phase.activities[0][0].address = 0x1004; },
     "exchange-schedule invariant failed: phase 7 transfer 0 has a mismatched send activity"},
    {"UnexpectedReceive", [](Scenario& s) { s.phase.activities[1][0].address = 0x2004; },
     "exchange-schedule invariant failed: phase 7 transfer 0 has an unexpected receive activity "
     "on tile 1"},
    {"PartnerBusyOfWord32",
     [](Scenario& s) {
       // Transfer 0 is Word32 and so has no partner to keep busy. Tile 4 was idle, so its flag,
       // program and horizon have to change along with the activity; otherwise the active-state,
       // decoded-horizon or interval check would fail first.
       s.phase.activities[4].push_back(activity(0, PartnerBusy, 0, 1, 1, 0x1000, 4));
       s.phase.active[4] = true;
       s.phase.programs.set(4, program_of(1));
       s.phase.tile_horizons[4] = 1;
     },
     "exchange-schedule invariant failed: phase 7 transfer 0 has a mismatched partner-busy "
     "activity"},
    {"PartnerBusyOnWrongTile",
     [](Scenario& s) {
       // Transfer 1 is paired, but its source is tile 2 and the partner is tile 3, so a busy entry
       // on tile 4 matches nothing. The other three edits again keep tile 4 consistent.
       s.phase.activities[4].push_back(activity(1, PartnerBusy, 0, 1, 1, 0x3000, 4));
       s.phase.active[4] = true;
       s.phase.programs.set(4, program_of(1));
       s.phase.tile_horizons[4] = 1;
     },
     "exchange-schedule invariant failed: phase 7 transfer 1 has a mismatched partner-busy "
     "activity"},
    {"ZeroLengthInsideSend",
     [](Scenario& s) { s.phase.activities[0].push_back(activity(0, Send, 2, 2, 2, 0x1000, 4)); },
     "exchange-schedule invariant failed: phase 7 tile 0 has overlapping Send bus intervals"},
    {"TouchingSends",
     [](Scenario& s) { s.phase.activities[0].push_back(activity(0, Send, 4, 6, 6, 0x1000, 4)); },
     "exchange-schedule invariant failed: phase 7 transfer 0 has 2 send activities"},
    {"OverlappingReceives",
     [](Scenario& s) {
       // Bus interval 11..13 cuts into the existing 10..12, and the end of 14 still fits the
       // horizon. The overlap is reported although transfer 1 now also has a duplicate receive.
       // The two send cases above mark the boundary: an empty interval 2..2 inside 0..4 counts as
       // overlapping, while 4..6 after 0..4 passes this check and fails on the count of sends.
       s.phase.activities[0].push_back(activity(1, Receive, 11, 13, 14, 0x8000, 4));
     },
     "exchange-schedule invariant failed: phase 7 tile 0 has overlapping Receive bus intervals"},
    {"SendAndReceiveShareElement",
     [](Scenario& s) {
       // The destination moves in the problem as well, or the receive would be rejected as
       // unexpected. 0x1000 and 0x1100 both lie in the first 16 KiB element. The bus intervals
       // 0..4 and 4..6 only touch, but the send holds its element until its end at 6, so a receive
       // starting at 4 collides.
       s.problem.transfers[1].destinations[0].address = 0x1100;
       s.phase.activities[0][1] = activity(1, Receive, 4, 6, 8, 0x1100, 4);
     },
     "exchange-schedule invariant failed: phase 7 tile 0 overlaps send/receive access to one "
     "SRAM element"},
    {"SecondSourceSharesElement",
     [](Scenario& s) {
       // The send activity still names 0x1000, in element 0, while the receive at 0x8000 is in
       // element 2. Only the added source 0x8100, also in element 2, conflicts, which shows that
       // every source address of a transfer counts as read during its send.
       s.problem.transfers[0].source_addresses.push_back(0x8100);
       s.phase.activities[0][1] = activity(1, Receive, 4, 6, 8, 0x8000, 4);
     },
     "exchange-schedule invariant failed: phase 7 tile 0 overlaps send/receive access to one "
     "SRAM element"},
    {"ElementWrittenAfterRead",
     [](Scenario& s) {
       // Same addresses as in SendAndReceiveShareElement, but the receive starts at 6, exactly
       // when the send ends, and that is allowed. Tile 0 now finishes at 10 under a horizon of 14,
       // so a horizon only has to bound the activities, not equal the last end.
       s.problem.transfers[1].destinations[0].address = 0x1100;
       s.phase.activities[0][1] = activity(1, Receive, 6, 8, 10, 0x1100, 4);
     },
     ""},
    {"BorrowedTransmit",
     [](Scenario& s) {
       // Tile 3 lends its transmit side to tile 2 during 8..12, so its own send at 9..11 collides.
       // The receive on tile 1 moves to 8..8..8, the latest position that tile's horizon of 8
       // permits.
       s.phase.activities[3][0] = activity(2, Send, 9, 11, 12, 0x5000, 2);
       s.phase.activities[1][1] = activity(2, Receive, 8, 8, 8, 0x6000, 2);
     },
     "exchange-schedule invariant failed: phase 7 tile 3 overlaps borrowed and local transmit "
     "intervals"},
    {"ReceiveDuringBorrowedTransmit",
     [](Scenario& s) {
       // Tile 3 becomes a second destination of transfer 0, so that its receive is expected. It
       // covers the same cycles 8..12 as the partner-busy entry and passes: borrowing occupies the
       // transmit side, not the receive side.
       s.problem.transfers[0].destinations.push_back({3, 0x9000});
       s.phase.activities[3].push_back(activity(0, Receive, 8, 12, 12, 0x9000, 4));
     },
     ""},
    {"NoSend", [](Scenario& s) { s.phase.activities[0].erase(s.phase.activities[0].begin()); },
     "exchange-schedule invariant failed: phase 7 transfer 0 has 0 send activities"},
    {"MissingReceive",
     [](Scenario& s) { s.phase.activities[1].erase(s.phase.activities[1].begin()); },
     "exchange-schedule invariant failed: phase 7 transfer 0 does not have exactly one activity "
     "per destination"},
};

class ExchangeScheduleValidationTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeScheduleValidationTest, ReportsTheFirstFailedCheck) {
  // Built afresh for each case, so no change carries over into the next one.
  Scenario s = valid_scenario();
  GetParam().change(s);
  // The tile count stays 5 whatever the case does to the lists; that is what makes a shortened or
  // lengthened list detectable.
  auto result = validate_exchange_schedule(5, s.problem, s.phase);
  if (GetParam().message.empty()) {
    // The streamed error is evaluated only if the expectation fails, so a passing result is never
    // asked for an error it does not hold.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), GetParam().message);
  }
}

// GoogleTest builds the test names from `Case::name`, which therefore has to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Checks, ExchangeScheduleValidationTest, ::testing::ValuesIn(cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ExchangeScheduleValidation, NoTilesPassOnlyWithoutTransfers) {
  ExchangeScheduleProblem problem;
  problem.phase = 3;
  PhysicalExchangePhase phase;
  phase.phase = 3;
  // With a count of 0 the default-constructed empty lists have the right length and there is no
  // tile to inspect. Once a transfer is added, the per-tile checks still have nothing to reject,
  // and the count of sends per transfer is what fails.
  EXPECT_TRUE(validate_exchange_schedule(0, problem, phase).has_value());
  problem.transfers.push_back(
      ExchangeScheduleTransfer{0, {0}, {{1, 0x100}}, 1, ExchangeItemWidth::Word32});
  auto result = validate_exchange_schedule(0, problem, phase);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "exchange-schedule invariant failed: phase 3 transfer 0 has 0 send activities");
}

TEST(ExchangeScheduleValidation, CatchesChangesToAScheduledPhase) {
  const auto problem = zelk_codegen::exchange::test::generated_problem(6, 16, 40, 7);
  auto scheduled = zelk_codegen::exchange::replay::schedule_exchange_problem_with_priority(
      16, problem, {5, 256});
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
  const PhysicalExchangePhase& phase = scheduled->physical;
  // Establishes that the unaltered phase passes, so the failures below come from the edits alone.
  ASSERT_TRUE(validate_exchange_schedule(16, problem, phase).has_value());

  // A word count the schedule did not use shows on the first tile that carries the transfer.
  std::uint16_t first = 0;
  // The loop has no bound of its own. It ends because the phase has just been validated, so
  // transfer 0 has a send on some tile.
  while (std::none_of(phase.activities[first].begin(), phase.activities[first].end(),
                      [](const ExchangeActivity& a) { return a.transfer == 0; })) {
    ++first;
  }
  auto longer = problem;
  longer.transfers[0].words += 2;
  auto wrong_words = validate_exchange_schedule(16, longer, phase);
  ASSERT_FALSE(wrong_words.has_value());
  EXPECT_EQ(wrong_words.error().message(),
            fmt::format("exchange-schedule invariant failed: phase 6 tile {} transfer 0 has wrong "
                        "word count",
                        first));

  // Programs exchanged between two tiles of different horizons no longer decode to them.
  std::uint16_t a = 0;
  // Finds the lowest tile whose horizon differs from tile 0's; the generated schedule must contain
  // at least one such tile for the loop to stop. As a < b, validation meets tile `a` first and
  // reports the horizon decoded from b's program against a's own.
  std::uint16_t b = 1;
  while (phase.tile_horizons[a] == phase.tile_horizons[b]) ++b;
  auto swapped = phase;
  // Both programs are read from the untouched `phase`; reading from `swapped` would make the
  // second call copy back what the first had just written.
  swapped.programs.set(a, phase.programs[b]);
  swapped.programs.set(b, phase.programs[a]);
  auto wrong_program = validate_exchange_schedule(16, problem, swapped);
  ASSERT_FALSE(wrong_program.has_value());
  EXPECT_EQ(wrong_program.error().message(),
            fmt::format("exchange-schedule invariant failed: phase 6 tile {} decoded horizon {} "
                        "differs from {}",
                        a, phase.tile_horizons[b], phase.tile_horizons[a]));
}

TEST(ExchangeScheduleValidation, ReleasedListsLeaveWhatTheLayoutReads) {
  const auto problem = zelk_codegen::exchange::test::generated_problem(6, 16, 40, 7);
  auto scheduled = zelk_codegen::exchange::replay::schedule_exchange_problem_with_priority(
      16, problem, {6, 1024});
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
  const PhysicalExchangePhase& phase = scheduled->physical;
  ASSERT_TRUE(validate_exchange_schedule(16, problem, phase).has_value());
  // A copy, because the release works in place and the full phase is needed for the comparisons
  // below.
  PhysicalExchangePhase released = phase;
  zelk_codegen::exchange::release_validation_lists(released);

  EXPECT_EQ(released.active, phase.active);
  EXPECT_EQ(released.programs, phase.programs);
  EXPECT_EQ(released.incoming_bases, phase.incoming_bases);
  EXPECT_EQ(released.repeat_patches, phase.repeat_patches);
  EXPECT_EQ(released.phase, phase.phase);
  EXPECT_EQ(released.horizon, phase.horizon);
  // The size function takes a list of phases, so each variant is wrapped in a list of one. Equal
  // sizes show that the released lists do not affect the table size.
  const std::vector<PhysicalExchangePhase> kept = {phase};
  const std::vector<PhysicalExchangePhase> lean = {released};
  auto kept_bytes = zelk_codegen::tile::compact_exchange_table_bytes(kept, 16, 16);
  auto lean_bytes = zelk_codegen::tile::compact_exchange_table_bytes(lean, 16, 16);
  ASSERT_TRUE(kept_bytes.has_value() && lean_bytes.has_value());
  EXPECT_EQ(*lean_bytes, *kept_bytes);

  // What validation alone reads is gone, and validation says so rather than passing.
  EXPECT_TRUE(released.activities.empty());
  EXPECT_TRUE(released.outgoing_bases.empty());
  // `active`, `programs` and `incoming_bases` are still complete, so the length checks get as far
  // as the tile horizons, the first list found empty. The empty activities and outgoing bases
  // would only be noticed after it.
  auto revalidated = validate_exchange_schedule(16, problem, released);
  ASSERT_FALSE(revalidated.has_value());
  EXPECT_EQ(revalidated.error().message(),
            "exchange-schedule invariant failed: phase 6 has 0 tile horizons entries for 16 tiles");
}

}  // namespace
