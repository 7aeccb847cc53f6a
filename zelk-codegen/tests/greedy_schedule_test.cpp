// The greedy list scheduler's queue order and priorities, and the improvement of its schedule.
#include "zelk_codegen/exchange/greedy_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange_problems.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/schedule_improvement.h"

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

}  // namespace
}  // namespace zelk_codegen::exchange
