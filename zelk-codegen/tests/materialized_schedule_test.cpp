// Placing transfers: routes, SRAM hazards, activities and placement records.
#include "zelk_codegen/exchange/materialized_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "exchange_problems.h"
#include "zelk_codegen/exchange/phase_assembly.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"

namespace zelk_codegen::exchange {
namespace {

using test::problem;
using test::transfer;
// The problem placed in snapshot order on the first tile_count q40 tiles.
struct Placed {
  explicit Placed(std::uint16_t tile_count, const ExchangeScheduleProblem& p)
      : model(tile_count, p), schedule(place_in_order(model)) {}
  static MaterializedSchedule place_in_order(const test::ScheduleModel& model) {
    std::vector<std::size_t> order(model.pending.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto placed = model.place(order);
    EXPECT_TRUE(placed.has_value()) << placed.error().message();
    return std::move(*placed);
  }

  test::ScheduleModel model;
  MaterializedSchedule schedule;
};

const ExchangeActivity& activity_of(const MaterializedSchedule& schedule, std::uint16_t tile,
                                    std::uint32_t transfer, ExchangeActivityKind kind) {
  const auto& list = schedule.activities[tile];
  const auto found = std::ranges::find_if(
      list, [&](const ExchangeActivity& a) { return a.transfer == transfer && a.kind == kind; });
  EXPECT_NE(found, list.end());
  return *found;
}

// The receive pointer values (PIC controls without the paired-format bit) of a program.
std::vector<std::uint32_t> receive_pointers(const std::vector<std::uint32_t>& program) {
  auto decoded = zelk_exchange::diagnostic::diagnose_plan_program(program);
  EXPECT_TRUE(decoded.has_value());
  std::vector<std::uint32_t> pointers;
  const auto take = [&](const zelk_exchange::diagnostic::IncomingControl& control) {
    if (control.stream == zelk_exchange::diagnostic::IncomingControlStream::Pic &&
        (control.value & 0x40000) == 0) {
      pointers.push_back(control.value);
    }
  };
  for (const auto& instruction : decoded->instructions) {
    if (const auto* send = std::get_if<zelk_exchange::diagnostic::DecodedSend>(&instruction.kind)) {
      for (const auto& control : send->controls) take(control);
    } else if (const auto* control =
                   std::get_if<zelk_exchange::diagnostic::DecodedControl>(&instruction.kind)) {
      take(control->control);
    }
  }
  return pointers;
}

std::vector<std::uint32_t> tile_program(std::uint16_t tile_count, const ExchangeScheduleProblem& p,
                                        std::uint16_t tile) {
  auto scheduled = replay::schedule_exchange_problem_with_priority(tile_count, p, {5, 256});
  EXPECT_TRUE(scheduled.has_value()) << scheduled.error().message();
  return scheduled->physical.programs[tile];
}

TEST(MaterializedScheduleTest, OnlyReceiveAtTheTileBaseGoesPointToPoint) {
  // 0 -> 1 @0x1000 is tile 1's only record, at its receive base: the row keeps pointer 0.
  EXPECT_EQ(receive_pointers(tile_program(4, problem(1, {transfer(0, 0x0, {{1, 0x1000}}, 10)}), 1)),
            std::vector<std::uint32_t>{0});
  // A second record on tile 1 makes both one-receiver multicasts with their addresses.
  EXPECT_EQ(
      receive_pointers(tile_program(
          4, problem(1, {transfer(0, 0x0, {{1, 0x1000}}, 10), transfer(2, 0x0, {{1, 0x2000}}, 10)}),
          1)),
      (std::vector<std::uint32_t>{0x400, 0x800}));
}

TEST(MaterializedScheduleTest, UnpatchableDestinationAddressFailsOnMulticastRoutes) {
  const auto failed = replay::schedule_exchange_problem_with_priority(
      4, problem(1, {transfer(0, 0x0, {{1, 0x100000}, {2, 0x0}}, 4)}), {5, 256});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "tile address 0x100000 is not encodable");
  EXPECT_TRUE(replay::schedule_exchange_problem_with_priority(
                  4, problem(1, {transfer(0, 0x0, {{1, 0xFFFFC}, {2, 0x0}}, 1)}), {5, 256})
                  .has_value());
}

TEST(MaterializedScheduleTest, SendWaitsForAReceiveIntoTheSameElement) {
  struct Case {
    const char* name;
    std::uint32_t source_address;  // on tile 1, which transfer 0 writes at 0x1000
    bool waits;
  };
  for (const Case c : {Case{"SameElement", 0x2000, true}, Case{"OtherElement", 0x8000, false}}) {
    SCOPED_TRACE(c.name);
    // 0 -> 1 @0x1000 (80 words), then 1 @source -> 2 (200 words, a read long enough to
    // overlap that receive in time): different bytes, so no dependency.
    const Placed placed(4, problem(1, {transfer(0, 0x0, {{1, 0x1000}}, 80),
                                       transfer(1, c.source_address, {{2, 0x0}}, 200)}));
    const auto& write = activity_of(placed.schedule, 1, 0, ExchangeActivityKind::Receive);
    const auto& read = activity_of(placed.schedule, 1, 1, ExchangeActivityKind::Send);
    EXPECT_EQ(read.start >= write.end, c.waits);
  }
}

TEST(MaterializedScheduleTest, PairedTransferBusiesThePartnerForTheSenderRow) {
  const Placed placed(
      6, problem(1, {transfer(2, 0x100, {{4, 0x0}, {5, 0x0}}, 8, ExchangeItemWidth::Paired64)}));
  const auto& send = activity_of(placed.schedule, 2, 0, ExchangeActivityKind::Send);
  const auto& busy = activity_of(placed.schedule, 3, 0, ExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(busy.start, send.start);
  EXPECT_EQ(busy.bus_end, send.end);
  EXPECT_EQ(busy.end, send.end);
  EXPECT_EQ(busy.address, 0x100u);
  EXPECT_EQ(busy.width, 1);
  for (const std::uint16_t tile : {std::uint16_t{4}, std::uint16_t{5}}) {
    EXPECT_EQ(activity_of(placed.schedule, tile, 0, ExchangeActivityKind::Receive).receivers, 2);
  }
  EXPECT_GE(placed.schedule.builder.tile(3).horizon(), send.end);
}

TEST(MaterializedScheduleTest, PlacementRecordsTheCriticalEndpoint) {
  // t0: 3 -> 1; t1: 3 -> 2 (independent); t2: 1 -> 0 reads what t0 wrote, so it waits for t0.
  const Placed placed(
      4, problem(1, {transfer(3, 0x0, {{1, 0x1000}}, 20), transfer(3, 0x0, {{2, 0x1000}}, 20),
                     transfer(1, 0x1000, {{0, 0x0}}, 20)}));
  const auto& placements = placed.schedule.placements;
  ASSERT_TRUE(placements[0] && placements[1] && placements[2]);
  // Everything is free at 0: the lowest tile wins, and nothing was placed before.
  EXPECT_EQ(placements[0]->critical_tile, 1);
  EXPECT_EQ(placements[0]->critical_predecessor, std::nullopt);
  // Tile 3's send side was freed last, by t0.
  EXPECT_EQ(placements[1]->critical_tile, 3);
  EXPECT_EQ(placements[1]->critical_predecessor, std::optional<std::size_t>(0));
  // t2 is ready only when t0 has finished, after every endpoint of t2 was freed: the source is
  // critical, and nothing has been sent from tile 1 yet.
  EXPECT_EQ(placements[2]->critical_tile, 1);
  EXPECT_EQ(placements[2]->critical_predecessor, std::nullopt);
  EXPECT_GE(placements[2]->start, placements[0]->finish);
  EXPECT_EQ(placed.schedule.order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(MaterializedScheduleTest, LateReadyMakesTheSourceCriticalWithItsLastSendAsPredecessor) {
  // t0 is paired from tile 2 and so also sends on its partner, tile 3; t1 sends from tile 3 and
  // t2 from tile 1, which has sent nothing yet. Both are ready long after every endpoint is free.
  const test::ScheduleModel model(
      6, problem(1, {transfer(2, 0x100, {{4, 0x0}, {5, 0x0}}, 8, ExchangeItemWidth::Paired64),
                     transfer(3, 0x0, {{0, 0x1000}}, 8), transfer(1, 0x0, {{5, 0x4000}}, 8)}));
  auto schedule = MaterializedSchedule::create(6, model.pending);
  LastTransferTable last(6);
  ASSERT_TRUE(schedule.append(model.topology, model.pending, model.configuration, 0, 0, false, last)
                  .has_value());
  EXPECT_EQ(last[3].send, std::optional<std::size_t>(0));
  for (const std::size_t t : {1, 2}) {
    const auto finish =
        schedule.append(model.topology, model.pending, model.configuration, t, 5000, false, last);
    ASSERT_TRUE(finish.has_value()) << finish.error().message();
    EXPECT_GE(schedule.placements[t]->start, 5000u);
  }
  EXPECT_EQ(schedule.placements[1]->critical_tile, 3);
  EXPECT_EQ(schedule.placements[1]->critical_predecessor, std::optional<std::size_t>(0));
  EXPECT_EQ(schedule.placements[2]->critical_tile, 1);
  EXPECT_EQ(schedule.placements[2]->critical_predecessor, std::nullopt);
  EXPECT_EQ(last[5].receive, std::optional<std::size_t>(2));
}

TEST(MaterializedScheduleTest, RejectsPayloadsAndLoopbacksThatCannotBePlaced) {
  const auto topology = zelk_exchange::Topology::create({0, 2, 64, 66});
  ASSERT_TRUE(topology.has_value());
  const ReceiveConfiguration receive{.incoming_counts = std::vector<std::size_t>(4, 1),
                                     .receive_bases = std::vector<std::uint32_t>(4, 0)};
  const auto pending = [](std::uint32_t words, ExchangeItemWidth width,
                          std::vector<ExchangeScheduleDestination> destinations) {
    PendingTransfer t{.destinations = std::move(destinations),
                      .source_addresses = {0x0},
                      .source_elements = {},
                      .partner = std::nullopt,
                      .index = 0,
                      .words = words,
                      .source = 0,
                      .width = width};
    t.refresh_source_elements();
    if (width == ExchangeItemWidth::Paired64) t.partner = 1;
    return t;
  };
  struct Case {
    const char* name;
    PendingTransfer transfer;
    ExchangeLoweringError::Kind kind;
  };
  const Case cases[] = {
      {"NoWords", pending(0, ExchangeItemWidth::Word32, {{1, 0x0}}),
       ExchangeLoweringError::Kind::UnalignedPayload},
      {"OddPairedWords", pending(5, ExchangeItemWidth::Paired64, {{2, 0x0}, {3, 0x0}}),
       ExchangeLoweringError::Kind::UnalignedPayload},
      {"OnlyDestinationOnSource", pending(4, ExchangeItemWidth::Word32, {{0, 0x8000}}),
       ExchangeLoweringError::Kind::Invariant},
      {"LoopbackIntoSourceElement", pending(4, ExchangeItemWidth::Word32, {{1, 0x0}, {0, 0x100}}),
       ExchangeLoweringError::Kind::Invariant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> transfers{c.transfer};
    auto schedule = MaterializedSchedule::create(4, transfers);
    LastTransferTable last(4);
    const auto placed = schedule.append(*topology, transfers, receive, 0, 0, false, last);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind(), c.kind);
  }
  // A loopback into an element that the source does not read is placed.
  const std::vector<PendingTransfer> loopback{
      pending(4, ExchangeItemWidth::Word32, {{1, 0x0}, {0, 0x4000}})};
  auto schedule = MaterializedSchedule::create(4, loopback);
  LastTransferTable last(4);
  EXPECT_TRUE(schedule.append(*topology, loopback, receive, 0, 0, false, last).has_value());
  EXPECT_EQ(last[0].send, std::optional<std::size_t>(0));
  EXPECT_EQ(last[0].receive, std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace zelk_codegen::exchange
