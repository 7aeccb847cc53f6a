// Realistic schedule snapshots made from a seed, for benchmarks, examples and tests: all-to-all
// shuffles, grid halo exchanges, broadcasts, paired transfers, chunked streams and dependency
// chains over the q40 tiles, each transfer passing the scheduler's snapshot checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zelk_codegen/exchange/snapshot.h"

namespace zelk_codegen::exchange {

/// What to generate. The same request always gives the same snapshot, on every platform.
struct SnapshotRequest {
  std::uint64_t seed = 1;
  /// Phases are added until the JSON document reaches this many bytes; a phase holds at most
  /// about a four-hundredth of it in transfers (between 4 and 20,000), so small documents still
  /// get several phases.
  std::uint64_t target_bytes = 64 * 1024;
  /// Logical tiles (the q40 board has 1472); below 2 no transfer fits and phases stay empty.
  std::uint16_t tile_count = 1472;
};

/// The snapshot of `request` as records. O(size of the snapshot).
ExchangeScheduleSnapshot generate_snapshot(const SnapshotRequest& request);

/// `problems` generated phases of about `transfers` transfers each (from three quarters of it to
/// somewhat more than it) on the q40 tiles, numbered 0, 1, ...: the phases of the snapshots of
/// seeds 1, 2, ... whose size caps a phase at `transfers`, those that reach three quarters of it
/// kept in order. The generator's own phase sizes spread over orders of magnitude; this is for
/// timing runs on a known load. O(size of the snapshot), `transfers` between 4 and 20,000.
zelk_codegen::exchange::ExchangeScheduleSnapshot sized_phases_snapshot(std::size_t problems,
                                                                       std::size_t transfers);

/// The snapshot of `request` as a JSON document in object form, handed to `sink` in consecutive
/// pieces of about 1 MiB, so that a document of any size is written in bounded memory.
void write_snapshot_json(const SnapshotRequest& request,
                         const std::function<void(std::string_view)>& sink);

/// The whole JSON document of `request` in one string.
std::string snapshot_json(const SnapshotRequest& request);

/// Any snapshot as a JSON document in the generator's layout (object form, a line per
/// transfer); for the generator's own phases it is what write_snapshot_json writes.
std::string snapshot_to_json(const ExchangeScheduleSnapshot& snapshot);

}  // namespace zelk_codegen::exchange
