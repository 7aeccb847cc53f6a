// Small hand-made snapshot problems for the scheduler tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/phase_assembly.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_codegen/exchange/snapshot.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange::test {

/// A transfer of `words` words from `source` (one source address) to `destinations`.
inline ExchangeScheduleTransfer transfer(std::uint16_t source, std::uint32_t source_address,
                                         std::initializer_list<ExchangeScheduleDestination> to,
                                         std::uint32_t words,
                                         ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return {.source = source,
          .source_addresses = {source_address},
          .destinations = to,
          .words = words,
          .width = width};
}

inline ExchangeScheduleProblem problem(std::uint32_t phase,
                                       std::vector<ExchangeScheduleTransfer> transfers) {
  return {.phase = phase, .transfers = std::move(transfers)};
}

/// A valid problem modelled on the first `tile_count` q40 tiles, as the driver models it.
struct ScheduleModel {
  ScheduleModel(std::uint16_t tile_count, const ExchangeScheduleProblem& p)
      : topology(*zelk_exchange::Topology::create(std::vector<std::uint16_t>(
            zelk_exchange::Topology::q40().table().begin(),
            zelk_exchange::Topology::q40().table().begin() + tile_count))),
        pending(*pending_from_problem(p, tile_count)),
        configuration(*receive_configuration(pending, tile_count)),
        problem(SchedulingProblem::create(pending, tile_count)) {}
  ScheduleModel(const ScheduleModel&) = delete;  // `problem` points into `pending`
  ScheduleModel& operator=(const ScheduleModel&) = delete;

  /// `order` placed without per-offset encoding.
  std::expected<MaterializedSchedule, ExchangeLoweringError> place(
      const std::vector<std::size_t>& order) const {
    return materialize_schedule_order(topology, problem, configuration, order, false);
  }

  zelk_exchange::Topology topology;
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
  SchedulingProblem problem;
};

/// `count` transfers among `tiles` tiles drawn from a fixed linear congruential sequence: Word32
/// transfers of 1 to 300 words to one to three distinct tiles, and every fourth transfer paired
/// (from an even tile to a whole pair). Addresses are 8-byte aligned slots of 0x800 bytes, so
/// transfers overlap in SRAM elements but some also depend on each other through equal slots.
inline ExchangeScheduleProblem generated_problem(std::uint32_t phase, std::uint16_t tiles,
                                                 std::uint32_t count, std::uint32_t seed) {
  std::uint32_t state = seed;
  const auto next = [&](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  const auto slot = [&] { return 0x800 * next(64); };
  ExchangeScheduleProblem generated{.phase = phase, .transfers = {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    if (i % 4 == 3 && tiles >= 4) {
      t.width = ExchangeItemWidth::Paired64;
      t.source = static_cast<std::uint16_t>(2 * next(tiles / 2));
      // 3 to 40 items: 2 items, and 2R + 51 or 2R + 53 items on receiver row R (at least 51, as
      // R <= 22), would need two receive controls on one cycle, which no paired row can encode.
      t.words = 2 * (3 + next(38));
      auto pair = static_cast<std::uint16_t>(2 * next(tiles / 2));
      if (pair == t.source) pair = static_cast<std::uint16_t>((pair + 2) % (tiles - tiles % 2));
      t.destinations = {{pair, slot()}, {static_cast<std::uint16_t>(pair + 1), slot()}};
    } else {
      t.source = static_cast<std::uint16_t>(next(tiles));
      t.words = 1 + next(300);
      const std::uint32_t receivers = 1 + next(3);
      for (std::uint32_t r = 0; r < receivers; ++r) {
        const auto tile = static_cast<std::uint16_t>(next(tiles));
        bool taken = tile == t.source;
        for (const auto& d : t.destinations) taken = taken || d.tile == tile;
        if (!taken) t.destinations.push_back({tile, slot()});
      }
      if (t.destinations.empty()) {
        t.destinations.push_back({static_cast<std::uint16_t>((t.source + 1) % tiles), slot()});
      }
    }
    t.source_addresses = {slot()};
    generated.transfers.push_back(std::move(t));
  }
  return generated;
}

}  // namespace zelk_codegen::exchange::test
