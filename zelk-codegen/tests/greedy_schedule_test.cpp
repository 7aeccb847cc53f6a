// The greedy list scheduler's queue order and priorities, and the improvement of its schedule.
#include "zelk_codegen/exchange/greedy_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "exchange/greedy_list_scheduler.h"
#include "exchange_problems.h"
#include "zelk_codegen/exchange/exchange_schedule_validation.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/schedule_improvement.h"
#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_support/trace.h"

namespace zelk_codegen::exchange {
namespace {

using test::problem;
using test::transfer;

TEST(ReadyTransferTest, OrdersByReadyCycleThenPressureReceiversWorkSourceAndIndex) {
  const ReadyTransfer base{
      .pressure = 10, .transfer = 5, .ready_cycle = 7, .work = 4, .receivers = 2, .source = 3};
  const auto with = [&](auto change) {
    ReadyTransfer changed = base;
    change(changed);
    return changed;
  };
  struct Case {
    const char* name;
    ReadyTransfer first;
  };
  const Case cases[] = {
      {"EarlierReadyCycle", with([](ReadyTransfer& r) {
         r.ready_cycle = 6;
         r.pressure = 0;
       })},
      {"MorePressure", with([](ReadyTransfer& r) {
         r.pressure = 11;
         r.receivers = 0;
       })},
      {"MoreReceivers", with([](ReadyTransfer& r) {
         r.receivers = 3;
         r.work = 0;
       })},
      {"MoreWork", with([](ReadyTransfer& r) {
         r.work = 5;
         r.source = 9;
       })},
      {"LowerSource", with([](ReadyTransfer& r) {
         r.source = 2;
         r.transfer = 9;
       })},
      {"LowerIndex", with([](ReadyTransfer& r) { r.transfer = 4; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ready_before(c.first, base));
    EXPECT_FALSE(ready_before(base, c.first));
  }
  EXPECT_FALSE(ready_before(base, base));
}

// Four point-to-point transfers in a ring and one chain.
ExchangeScheduleProblem ring() {
  return problem(8, {transfer(0, 0x0, {{1, 0x1000}}, 30), transfer(1, 0x0, {{2, 0x1000}}, 50),
                     transfer(2, 0x0, {{3, 0x1000}}, 70), transfer(3, 0x0, {{0, 0x1000}}, 90),
                     transfer(1, 0x1000, {{3, 0x2000}}, 30)});
}

TEST(GreedyScheduleTest, TagZeroIsTagFourWhenEveryTransferHasOneDestination) {
  const auto zero = replay::schedule_exchange_problem_with_priority(4, ring(), {0, 0});
  const auto four = replay::schedule_exchange_problem_with_priority(4, ring(), {4, 0});
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(*zero, *four);
}

// The greedy placement order of `p` on the first `tiles` q40 tiles under `tag`.
std::vector<std::size_t> greedy_order(std::uint16_t tiles, const ExchangeScheduleProblem& p,
                                      std::uint32_t tag) {
  const test::ScheduleModel model(tiles, p);
  auto schedule = materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                            model.configuration, tag);
  EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
  return schedule ? schedule->order : std::vector<std::size_t>{};
}

TEST(GreedyScheduleTest, EmptyProblemGivesAnEmptySchedule) {
  const test::ScheduleModel model(4, problem(1, {}));
  for (std::uint32_t tag = 0; tag <= 4; ++tag) {
    SCOPED_TRACE(tag);
    const auto schedule = materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                                    model.configuration, tag);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
    EXPECT_TRUE(schedule->order.empty());
    EXPECT_EQ(schedule->horizon, 0u);
    EXPECT_EQ(schedule->activities, std::vector<std::vector<ExchangeActivity>>(4));
  }
}

TEST(GreedyScheduleDeathTest, ATagAboveFourIsABug) {
  const test::ScheduleModel model(4, problem(1, {transfer(0, 0x0, {{1, 0x0}}, 8)}));
  EXPECT_EXIT((void)materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                              model.configuration, 5),
              testing::ExitedWithCode(101), "greedy priority tags are 0 to 4");
}

TEST(GreedyScheduleTest, AReadyTransferThatCanStartEarlierGoesFirst) {
  // t0 (the most pressure) goes first and keeps tile 0 sending, so t1 from tile 0 waits behind
  // t2 from the idle tile 3, although t1 carries more pressure under every priority.
  const auto p = problem(1, {transfer(0, 0x0, {{1, 0x0}}, 100), transfer(0, 0x1000, {{2, 0x0}}, 10),
                             transfer(3, 0x0, {{4, 0x0}}, 5)});
  for (std::uint32_t tag = 0; tag <= 4; ++tag) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(greedy_order(8, p, tag), (std::vector<std::size_t>{0, 2, 1}));
  }
}

TEST(GreedyScheduleTest, PrioritiesWeighAndRefreshPressureTheirOwnWay) {
  // t0: 5 -> 1 (100 words), t1: 1 -> 2 (10 words), t2: 0 -> 4 (10 words), or 0 -> 4, 6 as a
  // multicast. All start at 0 on free endpoints. Per tile, t1 shares tile 1 with t0 and starts
  // with pressure 120 against t2's 20 (30 as multicast); once t0 is placed a refreshing priority
  // drops t1 to 20, and t2 wins the tie on pressure by its lower source. Per endpoint side, t1's
  // send side of tile 1 never had t0's work: 20 against 20 (30).
  const auto point_to_point =
      problem(1, {transfer(5, 0x0, {{1, 0x0}}, 100), transfer(1, 0x1000, {{2, 0x0}}, 10),
                  transfer(0, 0x0, {{4, 0x0}}, 10)});
  const auto with_multicast =
      problem(1, {transfer(5, 0x0, {{1, 0x0}}, 100), transfer(1, 0x1000, {{2, 0x0}}, 10),
                  transfer(0, 0x0, {{4, 0x0}, {6, 0x0}}, 10)});
  const std::vector<std::size_t> refreshed{0, 2, 1};
  const std::vector<std::size_t> stale{0, 1, 2};
  struct Case {
    std::uint32_t tag;
    std::vector<std::size_t> point_to_point;
    std::vector<std::size_t> with_multicast;
  };
  const Case cases[] = {
      {0, refreshed, refreshed},  // tag 4, then tag 1 refreshing because of the multicast
      {1, stale, refreshed},      // refreshes only with a multicast in the problem
      {2, refreshed, refreshed},  // per endpoint side, never refreshed
      {3, refreshed, refreshed}, {4, refreshed, refreshed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(greedy_order(8, point_to_point, c.tag), c.point_to_point);
    EXPECT_EQ(greedy_order(8, with_multicast, c.tag), c.with_multicast);
  }
}

TEST(GreedyScheduleTest, TransfersTiedOnEveryKeyButTheIndexGoLowerIndexFirst) {
  // Both send 20 words from tile 0 to one idle tile; which tile must not matter.
  const auto to_1_then_2 =
      problem(1, {transfer(0, 0x0, {{1, 0x0}}, 20), transfer(0, 0x1000, {{2, 0x0}}, 20)});
  const auto to_2_then_1 =
      problem(1, {transfer(0, 0x0, {{2, 0x0}}, 20), transfer(0, 0x1000, {{1, 0x0}}, 20)});
  for (std::uint32_t tag = 0; tag <= 4; ++tag) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(greedy_order(4, to_1_then_2, tag), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(greedy_order(4, to_2_then_1, tag), (std::vector<std::size_t>{0, 1}));
  }
}

TEST(GreedyScheduleTest, TagZeroIsTagOneWhenATransferIsAMulticast) {
  const auto p = test::generated_problem(3, 16, 24, 7);
  ASSERT_TRUE(
      std::ranges::any_of(p.transfers, [](const auto& t) { return t.destinations.size() >= 2; }));
  const auto zero = replay::schedule_exchange_problem_with_priority(16, p, {0, 0});
  const auto one = replay::schedule_exchange_problem_with_priority(16, p, {1, 0});
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(*zero, *one);
}

TEST(GreedyScheduleTest, RekeysTheWholeQueueOnceStaleTopsOutweighARebuild) {
  struct Case {
    std::size_t size;
    std::size_t stale;
    bool whole;
  };
  const Case cases[] = {
      {127, 1000, false},  // small queues are re-keyed top by top
      {128, 4, false},     // 4 x 4 x 7 = 112 < 128
      {128, 5, true},      // 4 x 5 x 7 = 140 >= 128
      {256, 7, false},     // 4 x 7 x 8 = 224 < 256
      {256, 8, true},      // exactly 256
      {1024, 25, false},  {1024, 26, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " entries, " << c.stale << " stale");
    EXPECT_EQ(rekeys_whole_ready_queue(c.size, c.stale), c.whole);
  }
}

std::vector<std::string> recorded;
void record(const zelk_support::trace::Event& e) {
  std::string line(e.message);
  for (const auto& f : e.fields) {
    // The time taken is the one field that differs from run to run.
    line += " " + std::string(f.name) + "=" + (f.name == "elapsed_ms" ? "?" : f.value);
  }
  recorded.push_back(line);
}

TEST(GreedyScheduleTest, RetriesWithIncrementalValidationWhenOnlyAlignmentFails) {
  // Without validation this problem's tag 4 schedule breaks the SENDPICP alignment rule; its tag 1
  // schedule encodes at once.
  const auto p = test::generated_problem(1, 8, 40, 1);
  const test::ScheduleModel model(8, p);
  using zelk_support::trace::Level;
  recorded.clear();
  zelk_support::trace::install_sink(record, Level::Info);
  const auto retried = materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                                 model.configuration, 4);
  const std::vector<std::string> retry_events = recorded;
  recorded.clear();
  const auto direct = materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                                model.configuration, 1);
  zelk_support::trace::install_sink(nullptr, Level::Off);

  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_TRUE(retried->builder.finish().has_value());
  EXPECT_EQ(retry_events,
            (std::vector<std::string>{
                "retrying exchange schedule with incremental instruction-alignment validation "
                "transfers=40",
                "finished incremental instruction-alignment validation transfers=40 elapsed_ms=? "
                "success=true"}));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_TRUE(recorded.empty());

  const auto scheduled = replay::schedule_exchange_problem_with_priority(8, p, {4, 0});
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
  const auto valid = validate_exchange_schedule(8, p, scheduled->physical);
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
}

TEST(GreedyScheduleTest, ReturnsAnyOtherEncodingFailureWithoutRetrying) {
  // A 29-word multicast that also copies onto its source tile puts a receive control on the cycle
  // after its own first send at every offset: no schedule of it encodes, with or without
  // validation, and only the alignment failure earns a second run.
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x2800, {{1, 0x13000}, {0, 0x61000}}, 29)}));
  using zelk_support::trace::Level;
  recorded.clear();
  zelk_support::trace::install_sink(record, Level::Info);
  const auto schedule = materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                                  model.configuration, 4);
  zelk_support::trace::install_sink(nullptr, Level::Off);
  ASSERT_FALSE(schedule.has_value());
  EXPECT_EQ(schedule.error(),
            ExchangeLoweringError::exchange(
                zelk_exchange::ExchangeError::schedule("unencodable initial send control")));
  EXPECT_TRUE(recorded.empty());
}

TEST(GreedyScheduleTest, GeneratedSnapshotsScheduleValidlyAndRepeatably) {
  const auto snapshot = generate_snapshot({.seed = 3, .target_bytes = 16 * 1024, .tile_count = 48});
  ASSERT_FALSE(snapshot.phases.empty());
  for (const auto& p : snapshot.phases) {
    for (std::uint32_t tag = 0; tag <= 4; ++tag) {
      SCOPED_TRACE(::testing::Message() << "phase " << p.phase << " tag " << tag);
      const auto scheduled =
          replay::schedule_exchange_problem_with_priority(snapshot.tile_count, p, {tag, 0});
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
      const auto valid = validate_exchange_schedule(snapshot.tile_count, p, scheduled->physical);
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
      const auto again =
          replay::schedule_exchange_problem_with_priority(snapshot.tile_count, p, {tag, 0});
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *scheduled);
    }
  }
}

TEST(ScheduleImprovementTest, OneTransferKeepsTheGreedySchedule) {
  const auto p = problem(1, {transfer(0, 0x0, {{1, 0x0}}, 10)});
  const auto topology = zelk_exchange::Topology::create({0, 2});
  auto pending = pending_from_problem(p, 2);
  ASSERT_TRUE(pending.has_value());
  auto receive = receive_configuration(*pending, 2);
  ASSERT_TRUE(receive.has_value());
  const auto model = SchedulingProblem::create(*pending, 2);
  auto greedy = materialize_greedy_schedule_with_priority(*topology, model, *receive, 4);
  ASSERT_TRUE(greedy.has_value()) << greedy.error().message();
  const std::uint32_t horizon = greedy->horizon;
  const ExchangeRun run = improve_pending_schedule(*topology, model, *receive, std::move(*greedy));
  EXPECT_EQ(run.strategy, "full-duplex");
  EXPECT_EQ(run.repairs, 0u);
  EXPECT_EQ(run.initial_horizon, horizon);
  EXPECT_EQ(run.schedule.horizon, horizon);
  EXPECT_EQ(run.lower_bound, 10u);
}

TEST(ScheduleImprovementTest, TriesMatchingWavesOnlyWhenNoTileCarriesTooManyWaves) {
  // n point-to-point transfers to n receivers, `first` of them sent by tile 0 and one each by
  // tiles 1 and 2: S = 3, so a perfect matching needs ceil(n / 3) waves, and tile 0 may carry at
  // most twice that.
  const auto fan = [](std::uint16_t first) {
    std::vector<ExchangeScheduleTransfer> transfers;
    const auto n = static_cast<std::uint16_t>(first + 2);
    for (std::uint16_t t = 0; t < n; ++t) {
      const std::uint16_t source = t < first ? 0 : static_cast<std::uint16_t>(t - first + 1);
      transfers.push_back(
          transfer(source, 0x100u * t, {{static_cast<std::uint16_t>(3 + t), 0x0}}, 8));
    }
    return problem(1, std::move(transfers));
  };
  auto with_multicast = fan(6);
  with_multicast.transfers[7].destinations.push_back({1, 0x1000});
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    bool tried;
  };
  const Case cases[] = {
      {"SevenOfNineFromOneTile", fan(7), false},  // 7 > 2 x ceil(9 / 3) = 6
      {"SixOfEightFromOneTile", fan(6), true},    // 6 <= 2 x ceil(8 / 3) = 6
      {"OneMulticast", with_multicast, false},
      {"OneTransfer", problem(1, {transfer(0, 0x0, {{1, 0x0}}, 8)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScheduleModel model(12, c.problem);
    EXPECT_EQ(matching_waves_worth_trying(model.problem), c.tried);
  }
}

// The greedy schedule of `model` under `tag`, improved.
ExchangeRun improved(const test::ScheduleModel& model, std::uint32_t tag) {
  auto greedy = materialize_greedy_schedule_with_priority(model.topology, model.problem,
                                                          model.configuration, tag);
  EXPECT_TRUE(greedy.has_value()) << greedy.error().message();
  return improve_pending_schedule(model.topology, model.problem, model.configuration,
                                  std::move(*greedy));
}

TEST(ScheduleImprovementTest, MatchingWavesThatFollowTheBaselineAreNotKept) {
  // Every transfer goes to tile 3: each wave holds one transfer, in the greedy order.
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x0, {{3, 0x0}}, 40), transfer(1, 0x0, {{3, 0x100}}, 20),
                     transfer(2, 0x0, {{3, 0x200}}, 30)}));
  ASSERT_TRUE(matching_waves_worth_trying(model.problem));
  for (std::uint32_t tag = 0; tag <= 4; ++tag) {
    SCOPED_TRACE(tag);
    EXPECT_NE(improved(model, tag).strategy, "matching-waves");
  }
}

// `p` with every transfer cut down to a 32-bit transfer to its first destination.
ExchangeScheduleProblem point_to_point_only(ExchangeScheduleProblem p) {
  for (auto& t : p.transfers) {
    t.destinations.resize(1);
    t.width = ExchangeItemWidth::Word32;
  }
  return p;
}

TEST(ScheduleImprovementTest, StrategyNamesWhatWasKept) {
  struct Case {
    std::uint16_t tiles;
    ExchangeScheduleProblem problem;
  };
  const Case cases[] = {
      {12, point_to_point_only(test::generated_problem(1, 12, 20, 2))},
      {6, point_to_point_only(test::generated_problem(1, 6, 20, 2))},
      {6, point_to_point_only(test::generated_problem(1, 6, 20, 3))},
      {16, test::generated_problem(1, 16, 40, 7)},
  };
  std::set<std::string_view> strategies;
  for (const Case& c : cases) {
    const test::ScheduleModel model(c.tiles, c.problem);
    for (std::uint32_t tag = 0; tag <= 4; ++tag) {
      SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, tag " << tag);
      const ExchangeRun run = improved(model, tag);
      strategies.insert(run.strategy);
      EXPECT_EQ(run.lower_bound, endpoint_work_lower_bound(model.pending, c.tiles));
      EXPECT_GE(run.schedule.horizon, run.lower_bound);
      if (run.strategy == "full-duplex") {
        EXPECT_EQ(run.repairs, 0u);
        EXPECT_EQ(run.schedule.horizon, run.initial_horizon);
      } else if (run.strategy == "matching-waves") {
        EXPECT_EQ(run.repairs, 0u);
        EXPECT_LT(run.schedule.horizon, run.initial_horizon);
      } else {
        EXPECT_EQ(run.strategy, "critical-neighborhood");
        EXPECT_GE(run.repairs, 1u);
        EXPECT_LT(run.schedule.horizon, run.initial_horizon);
      }
      // The kept schedule is a complete placement that encodes.
      EXPECT_EQ(run.schedule.order.size(), model.pending.size());
      EXPECT_TRUE(run.schedule.builder.finish().has_value());
    }
  }
  // The problems are chosen so that every outcome occurs.
  EXPECT_EQ(strategies,
            (std::set<std::string_view>{"full-duplex", "matching-waves", "critical-neighborhood"}));
}

}  // namespace
}  // namespace zelk_codegen::exchange
