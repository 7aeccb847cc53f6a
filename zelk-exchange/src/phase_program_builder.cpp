// The phase program builder's placement: the timing of a transfer at an offset, its trial
// placement on clones of the touched tiles, the commit, and the finished programs.
#include "zelk_exchange/phase_program_builder.h"

#include <algorithm>

#include "diagnostic/tile_program_check.h"
#include "phase_program_rules.h"
#include "place_receive_window.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/scheduled_receive_window.h"

namespace zelk_exchange {

using phase_rules::add;
using phase_rules::max_cycle;
using phase_rules::schedule_error;

namespace {

/// Whether `tile` appears in `tiles` before position `i`.
bool listed_before(const std::vector<std::uint16_t>& tiles, std::size_t i, std::uint16_t tile) {
  // The range stops before position i, so the first listing of a tile passes and a repeat is
  // found. For {3, 5, 3}, i = 0 searches nothing and gives false, while i = 2 finds the first 3
  // and gives true.
  const auto end = tiles.begin() + static_cast<std::ptrdiff_t>(i);
  return std::find(tiles.begin(), end, tile) != end;
}

/// The tile's receive stream after a receive with `timing` and `window` at `offset`.
ReceiveStreamState stream_after(const ReceiveRowTiming& timing,
                                const ScheduledReceiverWindow& window, std::uint32_t offset,
                                std::optional<std::uint32_t> next_address) {
  ReceiveStreamState stream;
  if (timing.paired_start) {
    // Both cycles are relative to the row, so they compare without the offset. Matching the cycle
    // as well as the kind keeps a format marker elsewhere in the row from being taken for the
    // start marker.
    const auto marker =
        std::find_if(timing.events.begin(), timing.events.end(), [&](const ReceiveEvent& e) {
          return e.kind == ReceiveEventKind::FormatMarker && e.cycle == *timing.paired_start;
        });
    if (marker != timing.events.end()) stream.format_start = marker->word & pic_pointer_mask;
  }
  // The window shifted every row cycle by the offset without overflow.
  if (timing.paired_end) stream.format_end = *timing.paired_end + offset;
  stream.next_address = next_address;
  stream.source_end = window.source_end;
  stream.data_end = window.data_end;
  stream.paired = timing.paired;
  return stream;
}

}  // namespace

bool PhaseProgramBuilder::StagedTransfer::matches(const TransferRequest& request,
                                                  std::uint32_t at) const {
  // extra_tiles is left out because the staged schedules hold just the source and receiver tiles;
  // append_timed_transfer_at applies the extra tiles itself. The short comparisons come before the
  // list and the plan.
  return source == request.source && offset == at && work == request.work &&
         receivers == request.receivers && plan == request.prepared.plan;
}

PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) {
  return PhaseProgramBuilder(tile_count);
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  // An atomic can be neither copied nor moved, so it is held through a pointer, which lets the
  // builder itself be moved out below.
  budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  // No budget means no limit: the offset search then charges nothing. This differs from a budget
  // of 0, which refuses any validation.
  if (!budget_) return std::nullopt;
  return budget_->load();
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    const TransferRequest& request, std::uint32_t offset) const {
  auto checked = phase_rules::check_request(request, tiles_.size());
  if (!checked) return std::unexpected(std::move(checked).error());
  const SenderRowTiming& sender = request.prepared.sender;
  PhaseTransferTiming timing;
  const auto sender_end = add(offset, sender.end);
  if (!sender_end) return schedule_error("sender event horizon overflow");
  timing.sender_end = *sender_end;
  // The end starts at the sender's and grows with each window. With a sender end of 120 and
  // windows ending at 118 and 131, it becomes 131.
  timing.end = *sender_end;
  const std::size_t receiver_count = request.receivers.size();
  timing.window_start.reserve(receiver_count);
  timing.data_end.reserve(receiver_count);
  timing.window_end.reserve(receiver_count);
  ScheduledReceiverWindow window;
  for (std::size_t i = 0; i < receiver_count; ++i) {
    const std::uint16_t r = request.receivers[i];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
    // Each window is placed against the stream the tile has now, so the result holds only until
    // another transfer changes that tile.
    auto placed = place_receive_window(window, request.prepared.receivers[i], offset, request.work,
                                       tiles_[r].stream());
    if (!placed) return std::unexpected(std::move(placed).error());
    timing.window_start.push_back(window.window_start);
    timing.data_end.push_back(window.data_end);
    timing.window_end.push_back(window.window_end);
    timing.end = std::max(timing.end, window.window_end);
  }
  // Both lie within the sender row, whose end fits.
  timing.send_start = offset + sender.first_send;
  timing.send_end = offset + sender.last_send_end;
  return timing;
}

// Works on clones and leaves the schedules in tiles_ as they are, so an error at any step needs no
// undoing. With `validate`, each clone is encoded as soon as its edits are done, and the first
// encoding error ends the attempt.
std::expected<PreparedSchedules, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    const TransferRequest& request, std::uint32_t offset, bool validate) const {
  auto checked = phase_rules::check_request(request, tiles_.size());
  if (!checked) return std::unexpected(std::move(checked).error());
  const std::uint16_t source = request.source;
  const SenderRowTiming& sender = request.prepared.sender;
  // Filling the cache first lets the clone carry the tile's current encoding as its base; a
  // failure shows again when the clone is encoded.
  if (validate) (void)tiles_[source].encoded();
  PreparedSchedules result;
  result.reserve(request.receivers.size() + 1);
  // The source clone has to be the first entry, because the receiver loop reaches it through
  // front().
  result.emplace_back(source, tiles_[source]);
  {
    TileProgramSchedule& clone = result.front().second;
    const auto sender_end = add(offset, sender.end);
    if (!sender_end) return schedule_error("sender event horizon overflow");
    const std::uint32_t first_send_cycle = offset + sender.first_send;
    const std::uint32_t sends_end = offset + sender.last_send_end;
    const auto& rows = clone.sender_rows();
    // Rows are disjoint and sorted by start, so only the two neighbours of the insertion point can
    // overlap. With rows [10, 14) and [20, 24), new sends [14, 20) get row_at = 1 and fit exactly,
    // while [14, 21) fail because 20 < 21.
    const std::size_t row_at = rows.partition_point(
        [&](const ScheduledSenderRow& r) { return r.start < first_send_cycle; });
    // Send intervals are half-open: a row may start where another ends.
    if ((row_at > 0 && rows[row_at - 1].end > first_send_cycle) ||
        (row_at < rows.size() && rows[row_at].start < sends_end)) {
      return schedule_error("overlapping outgoing messages");
    }
    // This sees only the events already on the tile. If the source also receives, the events of
    // that window join the same clone later, in the receiver loop.
    if (phase_rules::control_on_initial_send(clone.events(), first_send_cycle)) {
      return schedule_error("unencodable initial send control");
    }
    // The copied encoding stops describing the clone once the row goes in, so it is invalidated
    // before encoded() is called again.
    clone.invalidate();
    clone.set_horizon(std::max(clone.horizon(), *sender_end));
    // Inserting at row_at keeps the rows sorted by start, which the binary searches here and in
    // the offset search rely on.
    clone.insert_sender_row(
        row_at, ScheduledSenderRow{request.prepared.plan.sender_row, first_send_cycle, sends_end});
    if (validate) {
      auto encoded = clone.encoded();
      if (!encoded) return std::unexpected(std::move(encoded).error());
    }
  }

  for (std::size_t i = 0; i < request.receivers.size(); ++i) {
    const std::uint16_t r = request.receivers[i];
    if (listed_before(request.receivers, i, r)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    // A source that also receives must share the one clone. With two entries for the same tile,
    // the commit would overwrite the first with the second and lose the sender row.
    TileProgramSchedule* entry = &result.front().second;
    if (r != source) {
      if (r >= tiles_.size()) return std::unexpected(ExchangeError::tile(r));
      if (validate) (void)tiles_[r].encoded();
      entry = &result.emplace_back(r, tiles_[r]).second;
    }
    const ReceiveRowTiming& timing = request.prepared.receivers[i];
    auto window = scheduled_receive_window(timing, offset, request.work, entry->stream());
    if (!window) return std::unexpected(std::move(window).error());

    std::optional<std::uint32_t> next_address;
    if (window->pointer_address) {
      // Paired receives move 8 bytes per item, others 4. A paired receive of 100 items from 0x1000
      // takes 800 bytes, so the next address is 0x1320. The 64-bit sum lets the limit check see an
      // overflow before the cast narrows it.
      const std::uint64_t bytes = std::uint64_t{request.work} * (timing.paired ? 8 : 4);
      const std::uint64_t next = *window->pointer_address + bytes;
      if (next > max_cycle) return schedule_error("receive address overflow");
      next_address = static_cast<std::uint32_t>(next);
    }
    const std::optional<ReceiveStreamState> previous = entry->stream();
    // Touching is allowed: after a source_end of 50, a new source may start at 50 but not at 49.
    // The data window is held to the same rule against data_end.
    if (previous && (window->source_start < previous->source_end ||
                     window->window_start < previous->data_end)) {
      return schedule_error("overlapping receive streams");
    }

    // Needed even on the source clone, which may have been encoded above with just its new sender
    // row.
    entry->invalidate();
    if (previous) {
      // The scan for superseded events starts at the old stream's source end or format end,
      // whichever is earlier. With ends at 80 and 76, events before cycle 76 are not examined.
      std::uint32_t from = previous->source_end;
      if (previous->format_end) from = std::min(from, *previous->format_end);
      const std::size_t first =
          entry->events().partition_point([&](const ReceiveEvent& x) { return x.cycle < from; });
      // Going backwards, a removal shifts only events already visited. Keeping j one above the
      // index also lets the unsigned counter stop at `first` when that is 0.
      for (std::size_t j = entry->events().size(); j > first; --j) {
        if (phase_rules::superseded(entry->events()[j - 1], timing, *window, *previous)) {
          entry->remove_event(j - 1);
        }
      }
    }
    // Old events are removed before this, so superseded() never judges the new ones. With `<=`, an
    // incoming event goes behind those of its own cycle: cycle 8 into 5, 8, 8, 9 lands at index 3.
    for (const ReceiveEvent& event : window->events) {
      const std::size_t at = entry->events().partition_point(
          [&](const ReceiveEvent& x) { return x.cycle <= event.cycle; });
      entry->insert_event(at, event);
    }
    entry->set_horizon(std::max(entry->horizon(), window->window_end));
    // Set after the old stream has served its last use; the next receive on this tile is placed
    // and checked against this state.
    entry->set_stream(stream_after(timing, *window, offset, next_address));
    if (validate) {
      auto encoded = entry->encoded();
      if (!encoded) return std::unexpected(std::move(encoded).error());
    }
  }
  return result;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    const TransferRequest& request, std::uint32_t offset) {
  // The timing has to be taken before the commit, which replaces the stream states that the
  // windows are placed against.
  auto timing = transfer_timing_at(request, offset);
  if (!timing) return timing;
  return append_timed_transfer_at(request, offset, std::move(*timing));
}

// The caller's timing must belong to this request and offset. It is not recomputed here, and its
// sender_end decides how long the extra tiles stay busy.
std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_timed_transfer_at(
    const TransferRequest& request, std::uint32_t offset, PhaseTransferTiming timing) {
  const bool matches = staged_ && staged_->matches(request, offset);
  // The staged transfer is dropped whether or not it matches, and even if this call fails later.
  // Its clones come from the schedules before this commit, so keeping them could bring back old
  // tile states.
  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);
  PreparedSchedules schedules;
  if (matches) {
    schedules = std::move(staged->schedules);
  } else {
    // Without validation here, an encoding error shows up only when finish() encodes the tile.
    auto prepared_schedules = prepare_transfer_at(request, offset, false);
    if (!prepared_schedules) return std::unexpected(std::move(prepared_schedules).error());
    schedules = std::move(*prepared_schedules);
  }

  const std::vector<std::uint16_t>& extra_tiles = request.extra_tiles;
  for (std::size_t j = 0; j < extra_tiles.size(); ++j) {
    const std::uint16_t x = extra_tiles[j];
    // An extra tile may also be a receiver, in which case its existing clone is updated below, but
    // it may not be the source or be listed twice.
    if (x == request.source || listed_before(extra_tiles, j, x)) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    auto entry = std::find_if(schedules.begin(), schedules.end(),
                              [&](const auto& s) { return s.first == x; });
    TileProgramSchedule* schedule = nullptr;
    if (entry != schedules.end()) {
      schedule = &entry->second;
    } else {
      if (x >= tiles_.size()) return std::unexpected(ExchangeError::tile(x));
      // The pointer is taken after the append and used only in this round, so a later append that
      // moves the entries does no harm.
      schedule = &schedules.emplace_back(x, tiles_[x]).second;
    }
    // The partner is busy until the sender row ends.
    schedule->invalidate();
    // The offset search starts no later transfer that uses this tile as source or partner with
    // sends before this cycle. The maximum keeps an earlier, longer wait in force.
    schedule->set_ready(std::max(schedule->ready(), timing.sender_end));
    schedule->set_horizon(std::max(schedule->horizon(), timing.sender_end));
  }
  // Everything that can return an error lies before this loop, so the tiles take on the whole
  // transfer or none of it.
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
  diagnostic::TileProgramCheck check;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const TileProgramSchedule& tile = tiles_[i];
    // A tile with no events still gets an empty program, so that programs[i] belongs to tile i.
    if (tile.horizon() == 0) {
      result.programs.emplace_back();
      continue;
    }
    // Tiles committed without validation can fail here, and one failure gives up the programs of
    // all tiles.
    auto encoded = tile.encoded();
    if (!encoded) return std::unexpected(std::move(encoded).error());
    const auto& words = (*encoded)->words;
    std::vector<std::uint32_t> program;
    program.reserve(words.size());
    for (const std::uint32_t w : words) program.push_back(w);
    // The check reads the finished copy, so it must run before the program is moved into the
    // result.
    auto checked = diagnostic::check_tile_program(i, tile, program, check);
    if (!checked) return std::unexpected(std::move(checked).error());
    result.programs.emplace_back(std::move(program));
  }
  return result;
}

}  // namespace zelk_exchange
