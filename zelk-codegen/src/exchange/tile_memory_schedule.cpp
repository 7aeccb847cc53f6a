// How far a transfer must move so that no tile reads and writes one SRAM element at once.
#include "zelk_codegen/exchange/tile_memory_schedule.h"

#include <algorithm>
#include <vector>

#include "zelk_support/check.h"

namespace zelk_codegen::exchange {

// Tests the transfer's source elements against the writes of the source tile, and the elements
// each destination receives against the reads of that tile, then returns `offset` raised by the
// largest shift any conflict asks for. The schedules are queried at the windows `timing` gives,
// not again at the raised offset. A tile index outside `memory` fails a check.
std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> memory, const PendingTransfer& transfer,
    const zelk_exchange::PhaseTransferTiming& timing, std::uint32_t offset) {
  std::optional<std::uint32_t> shift;
  const auto conflict = [&](std::optional<std::uint32_t> end, std::uint32_t window_start) {
    if (!end) return;
    // An end of 120 against a start of 100 asks for 20. An end at or before the start gives 0,
    // where the unsigned subtraction would wrap.
    const std::uint32_t moved = *end > window_start ? *end - window_start : 0;
    shift = std::max(shift.value_or(0), moved);
  };

  zelk_support::check(transfer.source < memory.size(), "transfer source has a memory schedule");
  conflict(memory[transfer.source].writes.conflict_end(transfer.source_elements, timing.send_start,
                                                       timing.sender_end),
           timing.send_start);

  const std::size_t receivers = std::min(
      {transfer.destinations.size(), timing.window_start.size(), timing.window_end.size()});
  std::vector<ExchangeMemoryElement> elements;
  for (std::size_t i = 0; i < receivers; ++i) {
    const auto& destination = transfer.destinations[i];
    zelk_support::check(destination.tile < memory.size(),
                        "transfer destination has a memory schedule");
    // The buffer is reused and filled by appending, so leftovers would test an earlier
    // destination's elements against this tile's reads.
    elements.clear();
    append_span_elements(elements, destination.address, transfer.words);
    conflict(memory[destination.tile].reads.conflict_end(elements, timing.window_start[i],
                                                         timing.window_end[i]),
             timing.window_start[i]);
  }

  if (!shift) return offset;
  // Summed in 64 bits so that 0xFFFFFFF0 + 0x20 is seen as 0x100000010 and refused, not wrapped to
  // 0x10.
  const std::uint64_t moved = std::uint64_t{offset} + *shift;
  if (moved > 0xFFFFFFFF) return std::unexpected(ExchangeLoweringError::overflow());
  return static_cast<std::uint32_t>(moved);
}

}  // namespace zelk_codegen::exchange
