// Scheduling whole snapshot problems: the driver's checks, the stream path, and hand-made problems
// scheduled under the audit's configurations and validated against their problem.
#include "zelk_codegen/exchange/replay/schedule_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exchange_problems.h"
#include "zelk_codegen/exchange/exchange_schedule_validation.h"
#include "zelk_codegen/exchange/order/stream_wave_order.h"

namespace zelk_codegen::exchange::replay {
namespace {

using test::problem;
using test::transfer;
using Width = ExchangeItemWidth;

// Each entry is a tag and a wave size. Tags 5 and 6 take the stream path and need a nonzero wave;
// the greedy tags 0 to 4 below are accepted with wave 0.
constexpr SchedulePriority audit_priorities[] = {{5, 256}, {6, 1024}, {5, 64}};
constexpr SchedulePriority greedy_priorities[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};

// Turns the result into one string, so a success inside a rejection test shows up as "scheduled"
// in the mismatch instead of reading an absent error.
std::string failure(std::uint16_t tile_count, const ExchangeScheduleProblem& p,
                    SchedulePriority priority) {
  const auto scheduled = schedule_exchange_problem_with_priority(tile_count, p, priority);
  if (scheduled) return "scheduled";
  return scheduled.error().message();
}

TEST(ScheduleDriverTest, RejectsTileCountsOutsideTheBoard) {
  const auto empty = problem(1, {});
  // The accepted range is 1 to 1472 tiles. The empty problem makes sure the tile count is the only
  // thing that can fail.
  EXPECT_EQ(failure(0, empty, {5, 256}),
            "invalid exchange-schedule snapshot: tile count 0 is outside the Q40 topology");
  EXPECT_EQ(failure(1473, empty, {5, 256}),
            "invalid exchange-schedule snapshot: tile count 1473 is outside the Q40 topology");
  EXPECT_EQ(failure(1472, empty, {5, 256}), "scheduled");
}

// Both problems are run with wave 0. The valid one gets the wave error, while the one with zero
// words gets the snapshot error, which shows that the snapshot is converted and checked first.
TEST(ScheduleDriverTest, ChecksTheSnapshotBeforeTheWaveSize) {
  const auto valid = problem(1, {transfer(0, 0x0, {{1, 0x0}}, 4)});
  const auto invalid = problem(1, {transfer(0, 0x0, {{1, 0x0}}, 0)});
  for (const SchedulePriority priority : {SchedulePriority{5, 0}, SchedulePriority{6, 0}}) {
    SCOPED_TRACE(priority.tag);
    EXPECT_EQ(failure(4, valid, priority),
              "invalid exchange-schedule snapshot: stream wave size must be nonzero");
    EXPECT_EQ(failure(4, invalid, priority),
              "invalid exchange-schedule snapshot: phase 1 transfer 0 has invalid word count 0");
  }
}

TEST(ScheduleDriverTest, PairedSourceWithoutPartnerOnAnOddBoardFails) {
  // Tile 4 pairs with 5, which a board of 5 tiles lacks. Source and destinations are otherwise
  // valid, so the partner lookup is what fails, and its error comes through the driver unchanged.
  EXPECT_EQ(failure(5, problem(1, {transfer(4, 0x0, {{0, 0x0}, {1, 0x0}}, 4, Width::Paired64)}),
                    {5, 256}),
            "logical tile 4 is out of range");
}

TEST(ScheduleDriverTest, EmptyProblemLeavesEveryTileIdle) {
  // With no transfers each tile gets the lone end word, and horizon, bound and repairs stay zero
  // whatever the stream priority.
  for (const SchedulePriority priority : audit_priorities) {
    const auto scheduled = schedule_exchange_problem_with_priority(6, problem(4, {}), priority);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    EXPECT_EQ(scheduled->physical.active, std::vector<bool>(6, false));
    EXPECT_EQ(scheduled->physical.programs,
              std::vector<std::vector<std::uint32_t>>(6, {0x43A00000}));
    EXPECT_EQ(scheduled->physical.tile_horizons, std::vector<std::uint32_t>(6, 0));
    EXPECT_EQ(scheduled->physical.horizon, 0u);
    EXPECT_EQ(scheduled->physical.phase, 4u);
    EXPECT_EQ(scheduled->initial_horizon, 0u);
    EXPECT_EQ(scheduled->lower_bound, 0u);
    EXPECT_EQ(scheduled->repairs, 0u);
    EXPECT_FALSE(scheduled->reused);
  }
}

TEST(MaterializeStreamScheduleTest, RetriesWithValidationOnlyForSendpicpAlignment) {
  // A generated problem whose stream order, placed by timing alone, breaks the alignment rule.
  const auto generated = test::generated_problem(1, 4, 12, 214);
  const test::ScheduleModel model(4, generated);
  // Computed separately so that the retried result can be compared with it. The wave of 256 must
  // be the same in all the calls of this test.
  const auto order = order::stream_wave_order(model.problem, 256, false);
  const auto unvalidated = model.place(order);
  // This precondition keeps the test meaningful: if the generated problem or the order changes and
  // placement succeeds at once, the retry below is no longer exercised and the generator arguments
  // have to be chosen again.
  ASSERT_FALSE(unvalidated.has_value());
  EXPECT_EQ(unvalidated.error().message(),
            "exchange schedule is not encodable: SENDPICP instruction alignment");
  const auto retried =
      materialize_stream_schedule(model.topology, model.problem, model.configuration, 256, false);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  // The retry places the same order again with validation on; it does not look for another order.
  EXPECT_EQ(retried->order, order);
  // Runs the same problem through the public entry point and checks the encoded phase with the
  // validator, so the retry is shown to give a valid phase and not just a successful return.
  const auto scheduled = schedule_exchange_problem_with_priority(4, generated, {5, 256});
  ASSERT_TRUE(scheduled.has_value());
  const auto valid = validate_exchange_schedule(4, generated, scheduled->physical);
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
}

// Problems that take every route and interaction of the placement. Tiles are logical q40 tiles.
struct ProblemCase {
  const char* name;
  std::uint16_t tile_count;
  ExchangeScheduleProblem problem;
  // Exact bound the schedule must report; 0 means the value is not compared, as for the generated
  // problem.
  std::uint32_t lower_bound;
};
void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

// The bounds fit the busiest tile, taking the larger of its sent and received items. In
// DependencyChain tile 1 receives 64 + 64 and sends 64, giving 128. In PairedMulticast tile 2
// sends 200 paired words as 100 items and receives 30, giving 100. A multicast is sent once, so
// three destinations still cost 100, and FanOutAndFanIn gives 3 x 40 = 120 on tile 0 against 3 x
// 20 on tile 7.
const ProblemCase problem_cases[] = {
    {"PointToPoint", 4, problem(1, {transfer(0, 0x0, {{1, 0x1000}}, 10)}), 10},
    {"LongPointToPoint", 4, problem(1, {transfer(0, 0x0, {{3, 0x0}}, 4148)}), 4148},
    {"Multicast", 8, problem(2, {transfer(0, 0x100, {{1, 0x0}, {2, 0x0}, {7, 0x200}}, 100)}), 100},
    {"LoopbackMulticast", 4, problem(2, {transfer(1, 0x0, {{1, 0x4000}, {2, 0x0}}, 16)}), 16},
    {"PairedMulticast", 6,
     problem(3, {transfer(2, 0x100, {{4, 0x0}, {5, 0x0}}, 200, Width::Paired64),
                 transfer(0, 0x0, {{2, 0x4000}}, 30)}),
     100},
    // t1 reads what t0 wrote, t2 overwrites what t1 read.
    {"DependencyChain", 4,
     problem(4, {transfer(0, 0x0, {{1, 0x1000}}, 64), transfer(1, 0x1000, {{2, 0x0}}, 64),
                 transfer(3, 0x0, {{1, 0x1000}}, 64)}),
     128},
    // One source feeding many tiles, and many tiles feeding one at different addresses.
    {"FanOutAndFanIn", 8,
     problem(5, {transfer(0, 0x0, {{1, 0x0}}, 40), transfer(0, 0x100, {{2, 0x0}}, 40),
                 transfer(0, 0x200, {{3, 0x0}}, 40), transfer(4, 0x0, {{7, 0x0}}, 20),
                 transfer(5, 0x0, {{7, 0x100}}, 20), transfer(6, 0x0, {{7, 0x200}}, 20)}),
     120},
    {"Generated", 16, test::generated_problem(6, 16, 40, 7), 0},
};

class ScheduledProblemTest : public ::testing::TestWithParam<ProblemCase> {};

// The stream priorities make no improvement pass: the first horizon is also the final one and
// repairs stay 0. The greedy test below allows the horizon to shrink instead.
TEST_P(ScheduledProblemTest, ValidatesUnderEveryAuditConfiguration) {
  const ProblemCase& c = GetParam();
  for (const SchedulePriority priority : audit_priorities) {
    SCOPED_TRACE(::testing::Message() << "priority " << priority.tag << " wave " << priority.wave);
    const auto scheduled =
        schedule_exchange_problem_with_priority(c.tile_count, c.problem, priority);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    // The validator works from the original problem and the finished phase, so a mistake in the
    // scheduler's own bookkeeping can still be caught.
    const auto valid = validate_exchange_schedule(c.tile_count, c.problem, scheduled->physical);
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
    EXPECT_EQ(scheduled->initial_horizon, scheduled->physical.horizon);
    EXPECT_EQ(scheduled->repairs, 0u);
    // The inequality below holds for any case, including the one without an exact bound.
    if (c.lower_bound != 0) {
      EXPECT_EQ(scheduled->lower_bound, c.lower_bound);
    }
    EXPECT_GE(scheduled->physical.horizon, scheduled->lower_bound);
    // One list per tile; activities must be in order of their start.
    for (const auto& activities : scheduled->physical.activities) {
      EXPECT_TRUE(std::ranges::is_sorted(activities, {}, &ExchangeActivity::start));
    }
    // Nothing is shared between runs: scheduling again gives the same phase.
    const auto again = schedule_exchange_problem_with_priority(c.tile_count, c.problem, priority);
    ASSERT_TRUE(again.has_value());
    // Compares the whole result, so any dependence on leftover state or unstable ordering between
    // two runs shows up here.
    EXPECT_EQ(*again, *scheduled);
  }
}

// Covers the same problems under tags 0 to 4, where the initial horizon comes from the greedy
// schedule and later improvement may lower the final one, but not below the bound.
TEST_P(ScheduledProblemTest, ValidatesUnderEveryGreedyPriority) {
  const ProblemCase& c = GetParam();
  for (const SchedulePriority priority : greedy_priorities) {
    SCOPED_TRACE(::testing::Message() << "priority " << priority.tag);
    const auto scheduled =
        schedule_exchange_problem_with_priority(c.tile_count, c.problem, priority);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    const auto valid = validate_exchange_schedule(c.tile_count, c.problem, scheduled->physical);
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
    // Improvements are kept only when they shorten the greedy schedule.
    EXPECT_LE(scheduled->physical.horizon, scheduled->initial_horizon);
    EXPECT_GE(scheduled->physical.horizon, scheduled->lower_bound);
    const auto again = schedule_exchange_problem_with_priority(c.tile_count, c.problem, priority);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *scheduled);
  }
}

// The case names become part of the test names, so they must be unique and use only letters and
// digits, or underscores.
INSTANTIATE_TEST_SUITE_P(HandMade, ScheduledProblemTest, ::testing::ValuesIn(problem_cases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zelk_codegen::exchange::replay
