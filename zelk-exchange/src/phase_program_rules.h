// The rules that the phase program builder's offset search and its placement share: cycle
// arithmetic, the request checks, the controls a new initial send cannot take, and which events a
// new receive supersedes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "zelk_exchange/chunked.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/phase_program_builder.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/scheduled_receive_window.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange::phase_rules {

inline constexpr std::uint32_t max_cycle = std::numeric_limits<std::uint32_t>::max();

/// a + b, or none when the sum does not fit 32 bits.
inline std::optional<std::uint32_t> add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  if (sum > max_cycle) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}
inline std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
inline std::uint32_t saturating_next(std::uint32_t a) { return a == max_cycle ? a : a + 1; }

inline std::unexpected<ExchangeError> schedule_error(std::string_view text) {
  return std::unexpected(ExchangeError::schedule(text));
}

/// What every search, timing and trial placement checks first: one receiver per receiver row
/// timing, and a source tile below the tile count.
inline std::expected<void, ExchangeError> check_request(const TransferRequest& request,
                                                        std::size_t tile_count) {
  if (request.receivers.size() != request.prepared.receivers.size()) {
    return schedule_error("receiver row count");
  }
  if (request.source >= tile_count) return std::unexpected(ExchangeError::tile(request.source));
  return {};
}

/// Whether an event of `events` (sorted by cycle) takes effect at `first_send`, the cycle at which
/// a new sender row's first send starts, or at the cycle after it: no control can ride on an
/// initial send.
inline bool control_on_initial_send(const Chunked<ReceiveEvent>& events, std::uint32_t first_send) {
  const std::size_t next =
      events.partition_point([&](const ReceiveEvent& x) { return x.cycle < first_send; });
  return next < events.size() &&
         (events[next].cycle == first_send || events[next].cycle == saturating_next(first_send));
}

/// Whether placing a receive with `timing` and `window` on a tile whose last stream is `stream`
/// makes the event `existing` obsolete: the previous format end that a continued paired format
/// goes on through, or the previous teardown at the cycle where the new stream takes over.
inline bool superseded(const ReceiveEvent& existing, const ReceiveRowTiming& timing,
                       const ScheduledReceiverWindow& window, const ReceiveStreamState& stream) {
  if (window.continuation && existing.kind == ReceiveEventKind::FormatMarker && stream.format_end &&
      existing.cycle == *stream.format_end) {
    return true;
  }
  if (window.source_start != stream.source_end || existing.cycle != stream.source_end) return false;
  if (!timing.paired && !stream.paired) return existing.kind == ReceiveEventKind::Teardown;
  return timing.paired && stream.paired && window.continuation &&
         existing.kind == ReceiveEventKind::PairedTeardown;
}

}  // namespace zelk_exchange::phase_rules
