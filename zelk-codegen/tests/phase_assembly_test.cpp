// Placing a transfer order and finishing a run into its phase.
#include "zelk_codegen/exchange/phase_assembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange_problems.h"

namespace zelk_codegen::exchange {
namespace {

using test::problem;
using test::transfer;

// t1 reads on tile 1 what t0 wrote there; t2 is independent.
ExchangeScheduleProblem chain() {
  // The only edge is t0 before t1. Both t1 and t2 write tile 2, but at 0x0 and 0x4000, so their
  // bytes never meet and t2 may go anywhere in the order.
  return problem(3, {transfer(0, 0x0, {{1, 0x1000}}, 8), transfer(1, 0x1000, {{2, 0x0}}, 8),
                     transfer(3, 0x0, {{2, 0x4000}}, 8)});
}

TEST(MaterializeScheduleOrderTest, RefusesOrdersThatAreNotTopologicalPermutations) {
  // The model derives the dependencies once; each place call then tries one order against them.
  const test::ScheduleModel model(4, chain());
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
    std::string message;
  };
  const std::string not_topological =
      "exchange-schedule invariant failed: exchange order is not a topological permutation";
  // With three transfers, a repeated 0 leaves out 2, index 3 is past the end, and 1 before 0
  // breaks the edge. The order that is one entry short fails with a different message, so its text
  // is given separately.
  const Case cases[] = {
      {"Repeated", {0, 0, 1}, not_topological},
      {"OutOfRange", {0, 1, 3}, not_topological},
      {"BeforePredecessor", {1, 0, 2}, not_topological},
      {"OneShort", {0, 1}, "exchange address arithmetic overflowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = model.place(c.order);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message(), c.message);
  }
  // Moving the independent t2 to the front is allowed because 0 still precedes 1.
  const auto placed = model.place({2, 0, 1});
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(placed->order, (std::vector<std::size_t>{2, 0, 1}));
  // The horizon has to equal the cycles the builder has recorded; finishing a run later compares
  // it with the encoded rows.
  EXPECT_EQ(placed->horizon, placed->builder.event_cycles());
}

TEST(FinishExchangeRunTest, IdleTilesGetTheEndWordAlone) {
  const test::ScheduleModel model(4, problem(9, {}));
  // Not const, because the schedule is moved into the run below; its horizon is therefore read
  // first.
  auto placed = model.place({});
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->horizon, 0u);
  auto finished = finish_exchange_run(
      4, 9, {0, 0x40, 0, 0},
      ExchangeRun{.schedule = std::move(*placed), .strategy = "compact-streams"});
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  const PhysicalExchangePhase& phase = finished->physical;
  EXPECT_EQ(phase.active, std::vector<bool>(4, false));
  // An idle tile still gets a program, made of this single word, so every tile has one entry.
  EXPECT_EQ(phase.programs, std::vector<std::vector<std::uint32_t>>(4, {0x43A00000}));
  // The bases passed in come back unchanged, even the nonzero one for idle tile 1.
  EXPECT_EQ(phase.incoming_bases, (std::vector<std::uint32_t>{0, 0x40, 0, 0}));
  EXPECT_EQ(phase.tile_horizons, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(phase.activities.size(), 4u);
  EXPECT_EQ(phase.repeat_patches.size(), 4u);
  EXPECT_EQ(phase.outgoing_bases, std::vector<std::optional<OutgoingExchangeBase>>(4));
  EXPECT_EQ(phase.phase, 9u);
  EXPECT_EQ(phase.horizon, 0u);
  EXPECT_FALSE(finished->reused);
}

TEST(FinishExchangeRunTest, CarriesTheRunAndItsActivePrograms) {
  const test::ScheduleModel model(4, chain());
  auto placed = model.place({0, 1, 2});
  ASSERT_TRUE(placed.has_value());
  // Horizon and activities are copied out before the schedule is moved away, so the finished phase
  // can be compared with them.
  const std::uint32_t horizon = placed->horizon;
  const auto activities = placed->activities;
  auto finished = finish_exchange_run(4, 3, model.configuration.receive_bases,
                                      ExchangeRun{.schedule = std::move(*placed),
                                                  .strategy = "compact-streams",
                                                  .repairs = 2,
                                                  .initial_horizon = 77,
                                                  .lower_bound = 16});
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  // Repairs, initial horizon and lower bound are carried through as given: the made-up 77 is not
  // replaced by the real horizon.
  EXPECT_EQ(finished->repairs, 2u);
  EXPECT_EQ(finished->initial_horizon, 77u);
  EXPECT_EQ(finished->lower_bound, 16u);
  const PhysicalExchangePhase& phase = finished->physical;
  EXPECT_EQ(phase.horizon, horizon);
  EXPECT_EQ(phase.activities, activities);
  // Tiles 0 and 3 send, tile 2 receives and tile 1 does both, so none is idle.
  EXPECT_EQ(phase.active, std::vector<bool>(4, true));
  for (std::size_t tile = 0; tile < 4; ++tile) {
    EXPECT_GT(phase.tile_horizons[tile], 0u);
    EXPECT_EQ(phase.programs[tile].back(), 0x43A00000u);
  }
}

TEST(FinishExchangeRunTest, RefusesARunWhoseHorizonIsNotTheEncodedOne) {
  const test::ScheduleModel model(4, chain());
  auto placed = model.place({0, 1, 2});
  ASSERT_TRUE(placed.has_value());
  const std::uint32_t horizon = placed->horizon;
  // One cycle too many is enough: finishing works out the horizon from the encoded rows and
  // refuses the run when the two differ, rather than trusting the stored value.
  placed->horizon = horizon + 1;
  const auto finished = finish_exchange_run(
      4, 3, model.configuration.receive_bases,
      ExchangeRun{.schedule = std::move(*placed), .strategy = "compact-streams"});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(),
            "exchange-schedule invariant failed: phase 3 row horizon " + std::to_string(horizon) +
                " differs from scheduled horizon " + std::to_string(horizon + 1));
}

}  // namespace
}  // namespace zelk_codegen::exchange
