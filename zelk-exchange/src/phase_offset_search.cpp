// The phase program builder's offset search: passes over the timing rules of a transfer's tiles,
// and the validating loop that proves the touched tiles still encode and stages them.
#include <algorithm>
#include <utility>

#include "phase_program_rules.h"
#include "place_receive_window.h"
#include "zelk_exchange/phase_program_builder.h"
#include "zelk_exchange/scheduled_receive_window.h"

namespace zelk_exchange {

using phase_rules::add;
using phase_rules::max_cycle;
using phase_rules::saturating_sub;
using phase_rules::schedule_error;

namespace {

/// Whether the window's events cannot join tile `tile` as it stands: an event at the cycle of a
/// remaining event (bar the accepted pointer-with-mux pair), or a control arriving on the first
/// send of one of the tile's sender rows or the cycle after it.
bool clashes(const ScheduledReceiverWindow& window, const ReceiveRowTiming& timing,
             const TileProgramSchedule& tile) {
  const auto& events = tile.events();
  const auto& rows = tile.sender_rows();
  const std::optional<ReceiveStreamState>& stream = tile.stream();
  for (const ReceiveEvent& incoming : window.events) {
    std::size_t i =
        events.partition_point([&](const ReceiveEvent& x) { return x.cycle < incoming.cycle; });
    for (; i < events.size() && events[i].cycle == incoming.cycle; ++i) {
      const ReceiveEvent& existing = events[i];
      if (stream && phase_rules::superseded(existing, timing, window, *stream)) continue;
      if (!is_compatible_pair(incoming.kind, existing.kind)) return true;
    }
    const std::uint32_t from = saturating_sub(incoming.cycle, 1);
    const std::size_t row =
        rows.partition_point([&](const ScheduledSenderRow& r) { return r.start < from; });
    if (row < rows.size() && (rows[row].start == incoming.cycle ||
                              std::uint64_t{rows[row].start} + 1 == incoming.cycle)) {
      return true;
    }
  }
  return false;
}

/// Whether a receive on the transfer's own source tile puts a control on the cycle after the
/// transfer's first send at `offset`, where no control can be encoded: it cannot ride on the
/// initial send. The tile's earlier rows are checked by `clashes`; the new row is not there yet.
/// The window's events move with the offset as the sends do, so no other offset avoids such a
/// control, and nothing later removes it: a later stream removes a teardown only by taking over
/// at its cycle, an ordinary one with a source control there, which would clash with the row, and
/// a paired one only where the format also ends, which lies later. Format markers are left to the
/// encoder, since a continued format drops its start marker at one offset and a later
/// continuation may remove a format end.
bool lands_after_first_send(const ScheduledReceiverWindow& window, std::uint32_t offset,
                            std::uint32_t row_first_send) {
  const auto first_send_cycle = add(offset, row_first_send);
  if (!first_send_cycle || *first_send_cycle == max_cycle) return false;  // reported elsewhere
  return std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& e) {
    return e.cycle == *first_send_cycle + 1 && e.kind != ReceiveEventKind::FormatMarker;
  });
}

}  // namespace

struct PhaseProgramBuilder::OffsetSearch {
  /// The earliest offset >= `minimum` that the timing rules of the request's tiles allow. With
  /// `windows`, leaves there the receive windows that the search placed at that offset.
  static std::expected<std::uint32_t, ExchangeError> by_timing(const PhaseProgramBuilder& builder,
                                                               const TransferRequest& request,
                                                               std::uint32_t minimum,
                                                               PhaseTransferTiming* windows);

  /// `by_timing`, then a trial placement with validation at the offset found, staged for the
  /// commit; one cycle later and again while the trial fails only for SENDPICP alignment.
  static std::expected<std::uint32_t, ExchangeError> validated(PhaseProgramBuilder& builder,
                                                               const TransferRequest& request,
                                                               std::uint32_t minimum,
                                                               PhaseTransferTiming* windows);

  /// Takes the work of re-encoding the source and every receiver tile (each listed one counted
  /// as often as it is listed) from the budget, in full or not at all.
  static std::expected<void, ExchangeError> charge(const PhaseProgramBuilder& builder,
                                                   const TransferRequest& request);
};

// Passes over the timing rules until one leaves the offset where it found it. Each rule only
// moves the offset later, so the first offset that no rule moves is the earliest one.
std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::OffsetSearch::by_timing(
    const PhaseProgramBuilder& builder, const TransferRequest& request, std::uint32_t minimum,
    PhaseTransferTiming* windows) {
  const std::vector<TileProgramSchedule>& tiles = builder.tiles_;
  auto checked = phase_rules::check_request(request, tiles.size());
  if (!checked) return std::unexpected(std::move(checked).error());
  // Row-relative: where the sender row's sends start and end.
  const std::uint32_t row_first_send = request.prepared.sender.first_send;
  const std::uint32_t row_last_send_end = request.prepared.sender.last_send_end;
  const TileProgramSchedule& sender = tiles[request.source];
  const auto& rows = sender.sender_rows();
  const auto& events = sender.events();
  const auto send_offset_overflow = [] { return schedule_error("send offset overflow"); };

  ScheduledReceiverWindow window;  // reused by every placement the search tries
  std::uint32_t offset = minimum;
  while (true) {
    const std::uint32_t pass_start = offset;
    offset = std::max(offset, saturating_sub(sender.ready(), row_first_send));
    auto first_send_cycle = add(offset, row_first_send);
    if (!first_send_cycle) return send_offset_overflow();

    // Sender rows are disjoint and sorted by start, so their ends are sorted too.
    std::size_t row = rows.partition_point(
        [&](const ScheduledSenderRow& r) { return r.end <= *first_send_cycle; });
    while (true) {
      auto sends_end = add(offset, row_last_send_end);
      if (!sends_end) return send_offset_overflow();
      for (; row < rows.size(); ++row) {
        const ScheduledSenderRow& r = rows[row];
        if (r.end <= *first_send_cycle) continue;
        if (r.start >= *sends_end) break;
        if (r.end < row_first_send) return schedule_error("send offset order");
        offset = r.end - row_first_send;
        first_send_cycle = add(offset, row_first_send);
        if (!first_send_cycle) return send_offset_overflow();
        sends_end = add(offset, row_last_send_end);
        if (!sends_end) return send_offset_overflow();
      }
      if (!phase_rules::control_on_initial_send(events, *first_send_cycle)) break;
      if (offset == max_cycle) return send_offset_overflow();
      ++offset;
      first_send_cycle = add(offset, row_first_send);
      if (!first_send_cycle) return send_offset_overflow();
    }

    for (const std::uint16_t x : request.extra_tiles) {
      if (x >= tiles.size()) return std::unexpected(ExchangeError::tile(x));
      const TileProgramSchedule& partner = tiles[x];
      offset = std::max(offset, partner.ready());
      if (!partner.sender_rows().empty()) {
        offset = std::max(offset, partner.sender_rows().back().end);
      }
    }

    const std::size_t receiver_count = request.receivers.size();
    if (windows) {
      windows->window_start.resize(receiver_count);
      windows->data_end.resize(receiver_count);
      windows->window_end.resize(receiver_count);
    }
    for (std::size_t i = 0; i < receiver_count; ++i) {
      const std::uint16_t r = request.receivers[i];
      if (r >= tiles.size()) return std::unexpected(ExchangeError::tile(r));
      const TileProgramSchedule& tile = tiles[r];
      const ReceiveRowTiming& timing = request.prepared.receivers[i];
      if (const std::optional<ReceiveStreamState>& stream = tile.stream()) {
        const std::optional<std::uint32_t> source_cycle =
            timing.source ? timing.source : timing.paired_start;
        if (!source_cycle) return schedule_error("receive source timing");
        offset = std::max(offset, saturating_sub(stream->source_end, *source_cycle));
        if (!stream->paired && timing.paired_start) {
          offset = std::max(offset, saturating_sub(stream->data_end, *timing.paired_start));
        }
        if (!timing.pointer) return schedule_error("receive pointer event");
        offset = std::max(offset, saturating_sub(stream->data_end, *timing.pointer));
      }
      while (true) {
        auto placed = place_receive_window(window, timing, offset, request.work, tile.stream());
        if (!placed) return std::unexpected(std::move(placed).error());
        if (!clashes(window, timing, tile)) {
          // Moving on could never help: fail before scanning every later offset.
          if (r == request.source && lands_after_first_send(window, offset, row_first_send)) {
            return schedule_error("unencodable initial send control");
          }
          // A pass that moves nothing placed every window at the offset it returns.
          if (windows) {
            windows->window_start[i] = window.window_start;
            windows->data_end[i] = window.data_end;
            windows->window_end[i] = window.window_end;
          }
          break;
        }
        if (offset == max_cycle) return schedule_error("receive offset overflow");
        ++offset;
      }
    }
    if (offset == pass_start) return offset;
  }
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::OffsetSearch::validated(
    PhaseProgramBuilder& builder, const TransferRequest& request, std::uint32_t minimum,
    PhaseTransferTiming* windows) {
  std::uint32_t offset = minimum;
  while (true) {
    auto found = by_timing(builder, request, offset, windows);
    if (!found) return found;
    offset = *found;
    if (builder.staged_ && builder.staged_->matches(request, offset)) return offset;
    auto charged = charge(builder, request);
    if (!charged) return std::unexpected(std::move(charged).error());
    builder.staged_.reset();
    auto schedules = builder.prepare_transfer_at(request, offset, true);
    if (schedules) {
      builder.staged_ = StagedTransfer{
          .source = request.source,
          .receivers = request.receivers,
          .plan = request.prepared.plan,
          .schedules = std::move(*schedules),
          .offset = offset,
          .work = request.work,
      };
      return offset;
    }
    // The placement is right, but the encoding cannot put a SENDPICP at an even word index:
    // one cycle later shifts the words it has to align against.
    if (!schedules.error().is_schedule(schedule_text::sendpicp_alignment)) {
      return std::unexpected(std::move(schedules).error());
    }
    if (offset == max_cycle) return schedule_error("receive offset overflow");
    ++offset;
  }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::OffsetSearch::charge(
    const PhaseProgramBuilder& builder, const TransferRequest& request) {
  if (!builder.budget_) return {};
  const std::vector<TileProgramSchedule>& tiles = builder.tiles_;
  std::uint64_t cost = 0;
  const auto add_tile = [&](std::uint16_t t) -> std::expected<void, ExchangeError> {
    if (t >= tiles.size()) return std::unexpected(ExchangeError::tile(t));
    const TileProgramSchedule& tile = tiles[t];
    const std::uint64_t tile_cost =
        std::uint64_t{tile.sender_rows().size()} + tile.events().size() + 1;
    cost = tile_cost > UINT64_MAX - cost ? UINT64_MAX : cost + tile_cost;
    return {};
  };
  auto source_added = add_tile(request.source);
  if (!source_added) return std::unexpected(std::move(source_added).error());
  for (const std::uint16_t r : request.receivers) {
    auto added = add_tile(r);
    if (!added) return std::unexpected(std::move(added).error());
  }
  std::atomic<std::uint64_t>& budget = *builder.budget_;
  std::uint64_t left = budget.load();
  do {
    if (left < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!budget.compare_exchange_weak(left, left - cost));
  return {};
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    const TransferRequest& request, std::uint32_t minimum) {
  return OffsetSearch::validated(*this, request, minimum, nullptr);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const TransferRequest& request, std::uint32_t minimum) const {
  return OffsetSearch::by_timing(*this, request, minimum, nullptr);
}

std::expected<PhaseProgramBuilder::TimedOffset, ExchangeError>
PhaseProgramBuilder::earliest_timed_transfer_offset(const TransferRequest& request,
                                                    std::uint32_t minimum, bool validate) {
  TimedOffset result;
  PhaseTransferTiming& timing = result.timing;
  auto found = validate ? OffsetSearch::validated(*this, request, minimum, &timing)
                        : OffsetSearch::by_timing(*this, request, minimum, &timing);
  if (!found) return std::unexpected(std::move(found).error());
  result.offset = *found;
  // What transfer_timing_at adds to the windows, with its one error that the search cannot meet.
  const SenderRowTiming& sender = request.prepared.sender;
  const auto sender_end = add(*found, sender.end);
  if (!sender_end) return schedule_error("sender event horizon overflow");
  timing.sender_end = *sender_end;
  timing.end = *sender_end;
  for (const std::uint32_t end : timing.window_end) timing.end = std::max(timing.end, end);
  timing.send_start = *found + sender.first_send;
  timing.send_end = *found + sender.last_send_end;
  return result;
}

}  // namespace zelk_exchange
