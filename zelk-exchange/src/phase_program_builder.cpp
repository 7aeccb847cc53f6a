// The phase program builder: offset search, trial placement, commit and finish.
#include "zelk_exchange/phase_program_builder.h"

#include <algorithm>
#include <limits>

#include "zelk_exchange/diagnostic/tile_program_validation.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/scheduled_receive_window.h"
#include "zelk_support/check.h"
#include "zelk_support/result.h"

namespace zelk_exchange {
namespace {

constexpr std::uint32_t max_cycle = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint32_t> add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  if (sum > max_cycle) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
std::uint32_t saturating_next(std::uint32_t a) { return a == max_cycle ? a : a + 1; }

// The plan that a prepared transfer borrows; a transfer prepared from no plan is a caller bug.
const MulticastPlan& plan_of(const PreparedTransfer& prepared) {
  zelk_support::check(prepared.plan != nullptr, "a prepared transfer borrows its plan");
  return *prepared.plan;
}

std::unexpected<ExchangeError> schedule_error(std::string_view text) {
  return std::unexpected(ExchangeError::schedule(text));
}

/// Whether placing a receive with `timing` and `window` on a tile whose last stream is `stream`
/// makes the existing event `x` obsolete: the previous format end that a continued paired format
/// goes on through, or the previous teardown at the cycle where the new stream takes over.
bool superseded(const ReceiveEvent& x, const ReceiveRowTiming& timing,
                const ScheduledReceiverWindow& window, const ReceiveStreamState& stream) {
  if (window.continuation && x.kind == ReceiveEventKind::FormatMarker && stream.format_end &&
      x.cycle == *stream.format_end) {
    return true;
  }
  if (window.source_start != stream.source_end || x.cycle != stream.source_end) return false;
  if (!timing.paired && !stream.paired) return x.kind == ReceiveEventKind::Teardown;
  return timing.paired && stream.paired && window.continuation &&
         x.kind == ReceiveEventKind::PairedTeardown;
}

/// Whether the window's events cannot join tile `tile` as it stands: an event at the cycle of a
/// remaining event (bar the accepted pointer-with-mux pair), or a control arriving on the first
/// send of one of the tile's sender rows or the cycle after it.
bool clashes(const ScheduledReceiverWindow& window, const ReceiveRowTiming& timing,
             const TileProgramSchedule& tile) {
  const auto& events = tile.events();
  const auto& rows = tile.sender_rows();
  const std::optional<ReceiveStreamState>& stream = tile.stream();
  for (const ReceiveEvent& w : window.events) {
    std::size_t i =
        events.partition_point([&](const ReceiveEvent& x) { return x.cycle < w.cycle; });
    for (; i < events.size() && events[i].cycle == w.cycle; ++i) {
      const ReceiveEvent& x = events[i];
      if (stream && superseded(x, timing, window, *stream)) continue;
      if (!is_compatible_pair(w.kind, x.kind)) return true;
    }
    const std::uint32_t from = saturating_sub(w.cycle, 1);
    const std::size_t r =
        rows.partition_point([&](const ScheduledSenderRow& row) { return row.start < from; });
    if (r < rows.size() &&
        (rows[r].start == w.cycle || std::uint64_t{rows[r].start} + 1 == w.cycle)) {
      return true;
    }
  }
  return false;
}

/// Whether a receive on the transfer's own source tile puts a control on the cycle after the
/// transfer's first send at offset `u`, where no control can be encoded: it cannot ride on the
/// initial send. The tile's earlier rows are checked by `clashes`; the new row is not there yet.
/// The window's events move with the offset as the sends do, so no other offset avoids such a
/// control, and nothing later removes it: a later stream removes a teardown only by taking over
/// at its cycle, an ordinary one with a source control there, which would clash with the row, and
/// a paired one only where the format also ends, which lies later. Format markers are left to the
/// encoder, since a continued format drops its start marker at one offset and a later
/// continuation may remove a format end.
bool lands_after_first_send(const ScheduledReceiverWindow& window, std::uint32_t u,
                            std::uint32_t first_send) {
  const auto s = add(u, first_send);
  if (!s || *s == max_cycle) return false;  // the sender checks report the overflow
  return std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& e) {
    return e.cycle == *s + 1 && e.kind != ReceiveEventKind::FormatMarker;
  });
}

}  // namespace

PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) {
  return PhaseProgramBuilder(tile_count);
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  if (!budget_) return std::nullopt;
  return budget_->load();
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared, std::uint32_t work,
    std::uint32_t minimum) {
  return earliest_transfer_offset_impl(source, extra_tiles, receivers, prepared, work, minimum,
                                       true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t source, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared, std::uint32_t work,
    std::uint32_t minimum) const {
  if (receivers.size() != prepared.receivers.size()) return schedule_error("receiver row count");
  if (source >= tiles_.size()) return std::unexpected(ExchangeError::tile(source));
  return timing_offset(source, extra_tiles, receivers, prepared, work, minimum);
}

std::expected<PhaseProgramBuilder::TimedOffset, ExchangeError>
PhaseProgramBuilder::earliest_timed_transfer_offset(std::uint16_t source,
                                                    std::span<const std::uint16_t> extra_tiles,
                                                    std::span<const std::uint16_t> receivers,
                                                    const PreparedTransfer& prepared,
                                                    std::uint32_t work, std::uint32_t minimum,
                                                    bool validate) {
  TimedOffset result;
  PhaseTransferTiming& timing = result.timing;
  auto found = earliest_transfer_offset_impl(source, extra_tiles, receivers, prepared, work,
                                             minimum, validate, &timing);
  if (!found) return std::unexpected(std::move(found).error());
  result.offset = *found;
  // What transfer_timing_at adds to the windows, with its one error that the search cannot meet.
  const auto sender_end = add(*found, prepared.sender.end);
  if (!sender_end) return schedule_error("sender event horizon overflow");
  timing.sender_end = *sender_end;
  timing.end = *sender_end;
  for (const std::uint32_t end : timing.window_end) timing.end = std::max(timing.end, end);
  timing.send_start = *found + prepared.sender.first_send;
  timing.send_end = *found + prepared.sender.last_send_end;
  return result;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    std::uint16_t source, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared, std::uint32_t work,
    std::uint32_t minimum, bool validate, PhaseTransferTiming* windows) {
  if (receivers.size() != prepared.receivers.size()) return schedule_error("receiver row count");
  if (source >= tiles_.size()) return std::unexpected(ExchangeError::tile(source));
  if (!validate)
    return timing_offset(source, extra_tiles, receivers, prepared, work, minimum, windows);
  std::uint32_t u = minimum;
  while (true) {
    auto found = timing_offset(source, extra_tiles, receivers, prepared, work, u, windows);
    if (!found) return found;
    u = *found;
    if (staged_matches(source, receivers, prepared, u, work)) return u;
    ZELK_TRY(charge(source, receivers));
    staged_.reset();
    auto schedules = prepare_transfer_at(source, receivers, prepared, u, work, true);
    if (schedules) {
      staged_ = StagedTransfer{
          .receivers = {receivers.begin(), receivers.end()},
          .receiver_rows = plan_of(prepared).receiver_rows,
          .sender_row = plan_of(prepared).sender_row,
          .schedules = std::move(*schedules),
          .offset = u,
          .work = work,
          .source = source,
      };
      return u;
    }
    // The placement is right, but the encoding cannot put a SENDPICP at an even word index:
    // one cycle later shifts the words it has to align against.
    if (!schedules.error().is_schedule(schedule_text::sendpicp_alignment)) {
      return std::unexpected(std::move(schedules).error());
    }
    if (u == max_cycle) return schedule_error("receive offset overflow");
    ++u;
  }
}

// Passes over the timing rules until one leaves the offset where it found it. Each rule only
// moves the offset later, so the first offset that no rule moves is the earliest one.
std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::timing_offset(
    std::uint16_t source, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared, std::uint32_t work,
    std::uint32_t minimum, PhaseTransferTiming* windows) const {
  const std::uint32_t first_send = prepared.sender.first_send;
  const std::uint32_t last_send_end = prepared.sender.last_send_end;
  const TileProgramSchedule& sender = tiles_[source];
  const auto& rows = sender.sender_rows();
  const auto& events = sender.events();
  const auto send_offset_overflow = [] { return schedule_error("send offset overflow"); };

  ScheduledReceiverWindow window;  // reused by every placement the search tries
  std::uint32_t u = minimum;
  while (true) {
    const std::uint32_t u0 = u;
    u = std::max(u, saturating_sub(sender.ready(), first_send));
    auto s = add(u, first_send);
    if (!s) return send_offset_overflow();

    // Sender rows are disjoint and sorted by start, so their ends are sorted too.
    std::size_t row =
        rows.partition_point([&](const ScheduledSenderRow& r) { return r.end <= *s; });
    while (true) {
      auto e = add(u, last_send_end);
      if (!e) return send_offset_overflow();
      for (; row < rows.size(); ++row) {
        const ScheduledSenderRow& r = rows[row];
        if (r.end <= *s) continue;
        if (r.start >= *e) break;
        if (r.end < first_send) return schedule_error("send offset order");
        u = r.end - first_send;
        s = add(u, first_send);
        if (!s) return send_offset_overflow();
        e = add(u, last_send_end);
        if (!e) return send_offset_overflow();
      }
      // No control may arrive on the new initial send or the cycle after it.
      const std::size_t k =
          events.partition_point([&](const ReceiveEvent& x) { return x.cycle < *s; });
      if (k == events.size() || (events[k].cycle != *s && events[k].cycle != saturating_next(*s))) {
        break;
      }
      if (u == max_cycle) return send_offset_overflow();
      ++u;
      s = add(u, first_send);
      if (!s) return send_offset_overflow();
    }

    for (const std::uint16_t x : extra_tiles) {
      if (x >= tiles_.size()) return std::unexpected(ExchangeError::tile(x));
      const TileProgramSchedule& partner = tiles_[x];
      u = std::max(u, partner.ready());
      if (!partner.sender_rows().empty()) u = std::max(u, partner.sender_rows().back().end);
    }

    if (windows) {
      windows->window_start.resize(receivers.size());
      windows->data_end.resize(receivers.size());
      windows->window_end.resize(receivers.size());
    }
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t r = receivers[i];
      if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
      const TileProgramSchedule& tile = tiles_[r];
      const ReceiveRowTiming& timing = prepared.receivers[i];
      if (const std::optional<ReceiveStreamState>& stream = tile.stream()) {
        const std::optional<std::uint32_t> a = timing.source ? timing.source : timing.paired_start;
        if (!a) return schedule_error("receive source timing");
        u = std::max(u, saturating_sub(stream->source_end, *a));
        if (!stream->paired && timing.paired_start) {
          u = std::max(u, saturating_sub(stream->data_end, *timing.paired_start));
        }
        if (!timing.pointer) return schedule_error("receive pointer event");
        u = std::max(u, saturating_sub(stream->data_end, *timing.pointer));
      }
      while (true) {
        ZELK_TRY(place_receive_window(window, timing, u, work, tile.stream()));
        if (!clashes(window, timing, tile)) {
          // Moving on could never help: fail before scanning every later offset.
          if (r == source && lands_after_first_send(window, u, first_send)) {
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
        if (u == max_cycle) return schedule_error("receive offset overflow");
        ++u;
      }
    }
    if (u == u0) return u;
  }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::charge(
    std::uint16_t source, std::span<const std::uint16_t> receivers) const {
  if (!budget_) return {};
  std::uint64_t cost = 0;
  const auto add_tile = [&](std::uint16_t t) -> std::expected<void, ExchangeError> {
    if (t >= tiles_.size()) return std::unexpected(ExchangeError::tile(t));
    const TileProgramSchedule& tile = tiles_[t];
    const std::uint64_t tile_cost =
        std::uint64_t{tile.sender_rows().size()} + tile.events().size() + 1;
    cost = tile_cost > UINT64_MAX - cost ? UINT64_MAX : cost + tile_cost;
    return {};
  };
  ZELK_TRY(add_tile(source));
  for (const std::uint16_t r : receivers) ZELK_TRY(add_tile(r));
  std::uint64_t left = budget_->load();
  do {
    if (left < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!budget_->compare_exchange_weak(left, left - cost));
  return {};
}

bool PhaseProgramBuilder::staged_matches(std::uint16_t source,
                                         std::span<const std::uint16_t> receivers,
                                         const PreparedTransfer& prepared, std::uint32_t offset,
                                         std::uint32_t work) const {
  return staged_ && staged_->source == source && staged_->offset == offset &&
         staged_->work == work &&
         std::equal(staged_->receivers.begin(), staged_->receivers.end(), receivers.begin(),
                    receivers.end()) &&
         staged_->sender_row == plan_of(prepared).sender_row &&
         staged_->receiver_rows == plan_of(prepared).receiver_rows;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t work) const {
  if (receivers.size() != prepared.receivers.size()) return schedule_error("receiver row count");
  if (source >= tiles_.size()) return std::unexpected(ExchangeError::tile(source));
  PhaseTransferTiming timing;
  const auto sender_end = add(offset, prepared.sender.end);
  if (!sender_end) return schedule_error("sender event horizon overflow");
  timing.sender_end = *sender_end;
  timing.end = *sender_end;
  timing.window_start.reserve(receivers.size());
  timing.data_end.reserve(receivers.size());
  timing.window_end.reserve(receivers.size());
  ScheduledReceiverWindow window;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
    ZELK_TRY(place_receive_window(window, prepared.receivers[i], offset, work, tiles_[r].stream()));
    timing.window_start.push_back(window.window_start);
    timing.data_end.push_back(window.data_end);
    timing.window_end.push_back(window.window_end);
    timing.end = std::max(timing.end, window.window_end);
  }
  // Both lie within the sender row, whose end fits.
  timing.send_start = offset + prepared.sender.first_send;
  timing.send_end = offset + prepared.sender.last_send_end;
  return timing;
}

std::expected<PreparedSchedules, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t work,
    bool validate) const {
  if (receivers.size() != prepared.receivers.size()) return schedule_error("receiver row count");
  if (source >= tiles_.size()) return std::unexpected(ExchangeError::tile(source));
  // Filling the cache first lets the clone carry the tile's current encoding as its base; a
  // failure shows again when the clone is encoded.
  if (validate) (void)tiles_[source].encoded();
  PreparedSchedules result;
  result.reserve(receivers.size() + 1);
  result.emplace_back(source, tiles_[source]);
  {
    TileProgramSchedule& c = result.front().second;
    const auto sender_end = add(offset, prepared.sender.end);
    if (!sender_end) return schedule_error("sender event horizon overflow");
    const std::uint32_t s = offset + prepared.sender.first_send;
    const std::uint32_t e = offset + prepared.sender.last_send_end;
    const auto& rows = c.sender_rows();
    const std::size_t p =
        rows.partition_point([&](const ScheduledSenderRow& r) { return r.start < s; });
    // Send intervals are half-open: a row may start where another ends.
    if ((p > 0 && rows[p - 1].end > s) || (p < rows.size() && rows[p].start < e)) {
      return schedule_error("overlapping outgoing messages");
    }
    const auto& events = c.events();
    const std::size_t q =
        events.partition_point([&](const ReceiveEvent& x) { return x.cycle < s; });
    if (q < events.size() && (events[q].cycle == s || events[q].cycle == saturating_next(s))) {
      return schedule_error("unencodable initial send control");
    }
    c.invalidate();
    c.set_horizon(std::max(c.horizon(), *sender_end));
    c.insert_sender_row(p, ScheduledSenderRow{plan_of(prepared).sender_row, s, e});
    if (validate) {
      auto encoded = c.encoded();
      if (!encoded) return std::unexpected(std::move(encoded).error());
    }
  }

  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i), r) !=
        receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    TileProgramSchedule* entry = &result.front().second;
    if (r != source) {
      if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
      if (validate) (void)tiles_[r].encoded();
      entry = &result.emplace_back(r, tiles_[r]).second;
    }
    const ReceiveRowTiming& timing = prepared.receivers[i];
    auto window = scheduled_receive_window(timing, offset, work, entry->stream());
    if (!window) return std::unexpected(std::move(window).error());

    std::optional<std::uint32_t> next_address;
    if (window->pointer_address) {
      const std::uint64_t bytes = std::uint64_t{work} * (timing.paired ? 8 : 4);
      const std::uint64_t next = *window->pointer_address + bytes;
      if (next > max_cycle) return schedule_error("receive address overflow");
      next_address = static_cast<std::uint32_t>(next);
    }
    const std::optional<ReceiveStreamState> previous = entry->stream();
    if (previous && (window->source_start < previous->source_end ||
                     window->window_start < previous->data_end)) {
      return schedule_error("overlapping receive streams");
    }

    entry->invalidate();
    if (previous) {
      std::uint32_t from = previous->source_end;
      if (previous->format_end) from = std::min(from, *previous->format_end);
      const std::size_t first =
          entry->events().partition_point([&](const ReceiveEvent& x) { return x.cycle < from; });
      for (std::size_t j = entry->events().size(); j > first; --j) {
        if (superseded(entry->events()[j - 1], timing, *window, *previous)) {
          entry->remove_event(j - 1);
        }
      }
    }
    for (const ReceiveEvent& event : window->events) {
      const std::size_t at = entry->events().partition_point(
          [&](const ReceiveEvent& x) { return x.cycle <= event.cycle; });
      entry->insert_event(at, event);
    }
    entry->set_horizon(std::max(entry->horizon(), window->window_end));

    ReceiveStreamState stream;
    if (timing.paired_start) {
      const auto marker =
          std::find_if(timing.events.begin(), timing.events.end(), [&](const ReceiveEvent& e) {
            return e.kind == ReceiveEventKind::FormatMarker && e.cycle == *timing.paired_start;
          });
      if (marker != timing.events.end()) stream.format_start = marker->word & pic_pointer_mask;
    }
    // The window shifted every row cycle by the offset without overflow.
    if (timing.paired_end) stream.format_end = *timing.paired_end + offset;
    stream.next_address = next_address;
    stream.source_end = window->source_end;
    stream.data_end = window->data_end;
    stream.paired = timing.paired;
    entry->set_stream(stream);
    if (validate) {
      auto encoded = entry->encoded();
      if (!encoded) return std::unexpected(std::move(encoded).error());
    }
  }
  return result;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t work) {
  auto timing = transfer_timing_at(source, receivers, prepared, offset, work);
  if (!timing) return timing;
  return append_timed_transfer_at(source, extra_tiles, receivers, prepared, offset, work,
                                  std::move(*timing));
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_timed_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t work, PhaseTransferTiming timing) {
  const bool matches = staged_matches(source, receivers, prepared, offset, work);
  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);
  PreparedSchedules schedules;
  if (matches) {
    schedules = std::move(staged->schedules);
  } else {
    auto prepared_schedules = prepare_transfer_at(source, receivers, prepared, offset, work, false);
    if (!prepared_schedules) return std::unexpected(std::move(prepared_schedules).error());
    schedules = std::move(*prepared_schedules);
  }

  for (std::size_t j = 0; j < extra_tiles.size(); ++j) {
    const std::uint16_t x = extra_tiles[j];
    if (x == source ||
        std::find(extra_tiles.begin(), extra_tiles.begin() + static_cast<std::ptrdiff_t>(j), x) !=
            extra_tiles.begin() + static_cast<std::ptrdiff_t>(j)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    auto entry = std::find_if(schedules.begin(), schedules.end(),
                              [&](const auto& s) { return s.first == x; });
    TileProgramSchedule* schedule = nullptr;
    if (entry != schedules.end()) {
      schedule = &entry->second;
    } else {
      if (x >= tiles_.size()) return std::unexpected(ExchangeError::tile(x));
      schedule = &schedules.emplace_back(x, tiles_[x]).second;
    }
    // The partner is busy until the sender row ends.
    schedule->invalidate();
    schedule->set_ready(std::max(schedule->ready(), timing.sender_end));
    schedule->set_horizon(std::max(schedule->horizon(), timing.sender_end));
  }
  for (auto& [tile, schedule] : schedules) tiles_[tile] = std::move(schedule);
  return timing;
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t horizon = 0;
  for (const TileProgramSchedule& tile : tiles_) horizon = std::max(horizon, tile.horizon());
  return horizon;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.horizon = event_cycles();
  result.horizons.reserve(tiles_.size());
  for (const TileProgramSchedule& tile : tiles_) result.horizons.push_back(tile.horizon());
  result.programs.reserve(tiles_.size());
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const TileProgramSchedule& tile = tiles_[i];
    if (tile.horizon() == 0) {
      result.programs.emplace_back();
      continue;
    }
    auto encoded = tile.encoded();
    if (!encoded) return std::unexpected(std::move(encoded).error());
    const auto& words = (*encoded)->words;
    std::vector<std::uint32_t> program;
    program.reserve(words.size());
    for (const std::uint32_t w : words) program.push_back(w);
    auto checked = diagnostic::validate_tile_program(i, tile, program);
    if (!checked) return std::unexpected(std::move(checked).error());
    result.programs.emplace_back(std::move(program));
  }
  return result;
}

}  // namespace zelk_exchange
