// The tile program encoder: one tile's rows and events synthesised into words, resumed from the
// last valid checkpoint of an earlier encoding.
#include "zelk_exchange/encoding/tile_program_encoder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "encoding/program_draft.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_support/check.h"

namespace zelk_exchange::encoding {
namespace {

using Result = std::expected<void, ExchangeError>;

std::unexpected<ExchangeError> fail(std::string_view text) {
  return std::unexpected(ExchangeError::schedule(text));
}

bool is_xpic_event(const ReceiveEvent& e) { return is_xpic_kind(e.kind); }

std::uint32_t pic_event_value(const ReceiveEvent& e) {
  return extract(e.word, word_field::pic_value);
}
std::uint32_t xpic_event_value(const ReceiveEvent& e) {
  return extract(e.word, word_field::xpic_value);
}

/// The cycle before `cycle`, where an event one cycle later bounds what comes before it.
std::uint32_t cycle_before(std::uint32_t cycle) { return cycle == 0 ? 0 : cycle - 1; }

/// One past the last event of the control group that starts at `first` (events of one cycle).
std::size_t end_of_group(const Chunked<ReceiveEvent>& events, std::size_t first, std::size_t last) {
  std::size_t end = first + 1;
  while (end < last && events[end].cycle == events[first].cycle) ++end;
  return end;
}

void emit(ProgramDraft& draft, std::uint32_t word) { draft.words.push(word); }

bool odd(std::size_t n) { return n % 2 != 0; }

/// One delay of `cycles` (1..=max_delay_cycles), counted into the cursor where it is emitted, so
/// that the cursor always holds what the words so far take.
void emit_delay(ProgramDraft& draft, std::uint32_t cycles) {
  emit(draft, delay_word(cycles));
  draft.cycle += cycles;
}

/// A wait of `cycles`: delays of the longest length, the remainder last.
void emit_wait(ProgramDraft& draft, std::uint32_t cycles) {
  for (; cycles > max_delay_cycles; cycles -= max_delay_cycles) {
    emit_delay(draft, max_delay_cycles);
  }
  if (cycles > 0) emit_delay(draft, cycles);
}

void record(ProgramDraft& draft, bool pair, std::uint32_t limit, std::size_t next_row,
            std::size_t event_index) {
  const std::size_t word_count = draft.words.size();
  zelk_support::check(std::max({next_row, event_index, word_count}) <= UINT32_MAX,
                      "a tile's rows, events and words are counted in 32 bits");
  draft.checkpoints.push({.pair = pair,
                          .limit = limit,
                          .next_row = static_cast<std::uint32_t>(next_row),
                          .event_index = static_cast<std::uint32_t>(event_index),
                          .word_count = static_cast<std::uint32_t>(word_count),
                          .cycle = draft.cycle});
}

/// The PIC and the XPIC control of a same-cycle pair, or the text naming the missing kind.
std::expected<std::pair<const ReceiveEvent*, const ReceiveEvent*>, ExchangeError> split_pair(
    const ReceiveEvent& a, const ReceiveEvent& b) {
  if (is_xpic_event(a) && is_xpic_event(b)) return fail("SENDPICP PIC control");
  if (!is_xpic_event(a) && !is_xpic_event(b)) return fail("SENDPICP XPIC control");
  if (is_xpic_event(a)) return std::pair{&b, &a};
  return std::pair{&a, &b};
}

/// Encodes the control group [group_first, group_end) of `events`; a pair's SENDPICP runs up to
/// `group_limit`.
Result append_receive_group(ProgramDraft& draft, const Chunked<ReceiveEvent>& events,
                            std::size_t group_first, std::size_t group_end,
                            std::uint32_t group_limit) {
  const std::uint32_t cycle = events[group_first].cycle;
  if (group_end - group_first == 1) {
    auto control = retime_control(events[group_first].word, draft.cycle, cycle);
    if (!control) return std::unexpected(control.error());
    emit_wait(draft, control->wait);
    emit(draft, control->word);
    draft.cycle = cycle;
    return {};
  }
  if (group_end - group_first != 2) return fail("incompatible simultaneous receive controls");
  if (cycle == 0) return fail("receive control at phase entry");
  const std::uint32_t issue = cycle - 1;
  if (issue < draft.cycle) return fail("plan delay order");
  // The SENDPICP is issued at `issue` and must start at an even word index; the delays before it
  // fix the parity, so their count may need to be one more than the wait requires.
  const std::uint32_t wait = issue - draft.cycle;
  if (wait == 0 && odd(draft.words.size())) return fail(schedule_text::sendpicp_alignment);
  if (wait > 0) {
    // ceil(wait / max_delay_cycles); wait + max_delay_cycles - 1 would wrap near the end of the
    // cycles.
    std::uint32_t delays = wait / max_delay_cycles + (wait % max_delay_cycles != 0 ? 1 : 0);
    if (odd(draft.words.size() + delays)) ++delays;
    if (wait < delays) return fail(schedule_text::sendpicp_alignment);
    for (std::uint32_t delays_left = delays; delays_left > 0; --delays_left) {
      const std::uint32_t cycles_left = issue - draft.cycle;
      emit_delay(draft, std::min(max_delay_cycles, cycles_left - (delays_left - 1)));
    }
  }
  if (group_limit < draft.cycle) return fail("receive control order");
  if (group_limit == draft.cycle) return fail("empty SENDPICP interval");
  auto pair = split_pair(events[group_first], events[group_first + 1]);
  if (!pair) return std::unexpected(pair.error());
  const auto [pic, xpic] = *pair;
  const std::uint32_t items = std::min(group_limit - issue, max_send_items);
  const SendpicpWords words =
      sendpicp_words(items, 0, 0, pic_event_value(*pic), xpic_event_value(*xpic));
  draft.words.extend({words.first, words.second});
  draft.cycle = issue + items;
  return {};
}

/// One send of `count` payload words: the initial send while it is pending, else a continuation.
void emit_sends(ProgramDraft& draft, SenderPayload& payload, std::uint32_t count) {
  const std::uint32_t word =
      payload.initial_pending
          ? initial_send_word(count, send_address_field(payload.initial_send), payload.control)
          : continuation_send_word(count, payload.control);
  payload.initial_pending = false;
  emit(draft, word);
  draft.cycle += count;
  payload.sent += count;
  payload.left -= count;
}

}  // namespace

Result emit_sender_words(ProgramDraft& draft, SenderPayload& payload, std::uint32_t count,
                         bool pair) {
  if (count > payload.left) return fail("sender payload overflow");
  if (count == 0) {
    if (payload.initial_pending) return fail("unencodable initial send control");
    if (pair && odd(draft.words.size())) return fail(schedule_text::sendpicp_alignment);
    return {};
  }
  // The sends: `first` words, then full continuations, then the remainder (1 to 4096 words).
  const std::uint32_t first =
      std::min(count, payload.initial_pending ? max_send_items : max_continuation_items);
  const std::uint32_t after_first = count - first;
  const std::uint32_t fulls = after_first / max_continuation_items;
  const std::uint32_t remainder = after_first % max_continuation_items;
  const std::size_t send_count = 1 + fulls + (remainder > 0 ? 1 : 0);
  const auto size_of = [&](std::size_t i) -> std::uint32_t {
    if (i == 0) return first;
    return i <= fulls ? max_continuation_items : remainder;
  };
  // With a SENDPICP to follow, one more send word may be needed to put it at an even index:
  // the last send of at least two words is split into one word and the rest.
  std::size_t split = send_count;  // none
  if (pair && odd(draft.words.size() + send_count)) {
    for (std::size_t i = send_count; i-- > 0;) {
      if (size_of(i) >= 2) {
        split = i;
        break;
      }
    }
    if (split == send_count) return fail(schedule_text::sendpicp_alignment);
  }
  for (std::size_t i = 0; i < send_count; ++i) {
    const std::uint32_t size = size_of(i);
    if (payload.initial_pending && size > max_send_items) return fail("initial send size");
    if (i == split) {
      emit_sends(draft, payload, 1);
      emit_sends(draft, payload, size - 1);
    } else {
      emit_sends(draft, payload, size);
    }
  }
  if (pair && odd(draft.words.size())) return fail(schedule_text::sendpicp_alignment);
  return {};
}

Result append_receive_events_record(ProgramDraft& draft, const Chunked<ReceiveEvent>& events,
                                    std::size_t first, std::size_t last, std::uint32_t limit,
                                    std::size_t next_row) {
  for (std::size_t group_first = first; group_first < last;) {
    const std::size_t group_end = end_of_group(events, group_first, last);
    const std::uint32_t group_limit =
        group_end < last ? cycle_before(events[group_end].cycle) : limit;
    if (auto r = append_receive_group(draft, events, group_first, group_end, group_limit); !r) {
      return r;
    }
    record(draft, group_end - group_first == 2, group_limit, next_row, group_end);
    group_first = group_end;
  }
  if (limit < draft.cycle) return fail("plan delay order");
  emit_wait(draft, limit - draft.cycle);
  return {};
}

Result append_sender_message(ProgramDraft& draft, const ScheduledSenderRow& row,
                             const Chunked<ReceiveEvent>& events, std::size_t first,
                             std::size_t last) {
  if (row.start < draft.cycle) return fail("plan delay order");
  emit_wait(draft, row.start - draft.cycle);

  SenderPayload payload;
  bool has_initial = false;
  std::uint32_t total = 0;
  for (const std::uint32_t w : row.words) {
    std::uint32_t items = 0;
    if (is_initial_send(w)) {
      if (has_initial) return fail("multiple initial sends");
      has_initial = true;
      payload.initial_send = w;
      payload.control = send_control(w);
      items = send_items(w);
    } else if (is_continuation_send(w)) {
      items = continuation_items(w);
    } else {
      continue;
    }
    if (total > std::numeric_limits<std::uint32_t>::max() - items) {
      return fail("sender payload overflow");
    }
    total += items;
  }
  if (!has_initial) return fail("sender payload");
  payload.left = total;
  const std::uint32_t first_address = send_address_field(payload.initial_send);

  for (std::size_t group_first = first; group_first < last;) {
    const std::size_t group_end = end_of_group(events, group_first, last);
    const bool pair = group_end - group_first == 2;
    if (group_end - group_first > 2) return fail("incompatible simultaneous receive controls");
    const std::uint32_t cycle = events[group_first].cycle;
    if (cycle == 0) return fail("send control at phase entry");
    if (cycle - 1 < draft.cycle) return fail("send control order");
    const std::uint32_t gap = cycle - 1 - draft.cycle;
    if (payload.left <= gap) return fail("send control beyond payload");
    if (auto r = emit_sender_words(draft, payload, gap, pair); !r) return r;
    const std::uint32_t group_limit =
        group_end < last ? cycle_before(events[group_end].cycle) : row.end;
    if (group_limit < draft.cycle) return fail("send control order");
    std::uint32_t room = group_limit - draft.cycle;
    // Keep the next SENDPICP (if the next group is a pair) at an even word index.
    if (group_end < last && end_of_group(events, group_end, last) - group_end == 2 && room >= 2 &&
        odd(draft.words.size() + (pair ? 2 : 1))) {
      --room;
    }
    const std::uint32_t sendable = std::min(room, payload.left);
    if (sendable == 0) return fail("empty receive-control continuation");
    const std::uint32_t items = std::min(sendable, max_send_items);
    if (pair) {
      if (first_address > std::numeric_limits<std::uint32_t>::max() - payload.sent) {
        return fail("SENDPICP source overflow");
      }
      const std::uint32_t address = first_address + payload.sent;
      if (address > max_address_field) return fail("SENDPICP operand");
      auto split = split_pair(events[group_first], events[group_first + 1]);
      if (!split) return std::unexpected(split.error());
      const auto [pic, xpic] = *split;
      const SendpicpWords words = sendpicp_words(items, address, payload.control,
                                                 pic_event_value(*pic), xpic_event_value(*xpic));
      draft.words.extend({words.first, words.second});
    } else {
      const ReceiveEvent& e = events[group_first];
      emit(draft, is_xpic_event(e) ? send_with_xpic_control_word(items, xpic_event_value(e))
                                   : send_with_pic_control_word(items, pic_event_value(e)));
    }
    draft.cycle += items;
    payload.sent += items;
    payload.left -= items;
    group_first = group_end;
  }

  if (payload.initial_pending) {
    if (total == 0) return fail("initial send size");
    emit_sends(draft, payload, std::min(total, max_send_items));
  }
  while (payload.left > 0) {
    emit_sends(draft, payload, std::min(payload.left, max_continuation_items));
  }
  if (draft.cycle != row.end) return fail("sender payload horizon");
  return {};
}

namespace {

/// Every control group from `from` on is one event or an accepted pair.
Result check_groups(const Chunked<ReceiveEvent>& events, std::size_t from) {
  for (std::size_t group_first = from; group_first < events.size();) {
    const std::size_t group_end = end_of_group(events, group_first, events.size());
    const std::size_t size = group_end - group_first;
    if (size > 2 || (size == 2 &&
                     !is_compatible_pair(events[group_first].kind, events[group_first + 1].kind))) {
      return fail("incompatible simultaneous receive controls");
    }
    group_first = group_end;
  }
  return {};
}

/// Whether the base's encoding up to `checkpoint` is what encoding the current rows and events
/// would produce up to that step, so that encoding may continue from it.
bool can_resume_at(const Checkpoint& checkpoint, const Chunked<ScheduledSenderRow>& rows,
                   const Chunked<ReceiveEvent>& events, std::uint32_t horizon,
                   std::size_t dirty_row, std::size_t dirty_event) {
  const std::size_t next_event = checkpoint.event_index;
  if (checkpoint.next_row > dirty_row || next_event > dirty_event) return false;
  // Where the run of events that the checkpoint lies in must end.
  const std::uint32_t run_end =
      checkpoint.next_row < rows.size() ? rows[checkpoint.next_row].start : horizon;
  if (checkpoint.cycle > run_end) return false;
  const bool has_next = next_event < events.size();
  if (has_next && events[next_event].cycle <= checkpoint.cycle) return false;
  if (next_event >= 1 && next_event - 1 < events.size() &&
      events[next_event - 1].cycle >= run_end) {
    return false;
  }
  if (checkpoint.pair) {
    // A SENDPICP's length depends on the cycle that bounds it, which may have moved.
    const std::uint32_t limit = has_next && events[next_event].cycle < run_end
                                    ? cycle_before(events[next_event].cycle)
                                    : run_end;
    if (checkpoint.limit != limit) return false;
  }
  return true;
}

}  // namespace

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Chunked<ScheduledSenderRow>& rows, const Chunked<ReceiveEvent>& events,
    std::uint32_t horizon, const EncodedSchedule* base, std::size_t dirty_row,
    std::size_t dirty_event) {
  // Events before the first dirty one were checked when the base was encoded.
  std::size_t checked_from = 0;
  if (base != nullptr) {
    checked_from = std::min(events.size(), dirty_event);
    while (checked_from > 0 && checked_from < events.size() &&
           events[checked_from - 1].cycle == events[checked_from].cycle) {
      --checked_from;
    }
  }
  if (auto r = check_groups(events, checked_from); !r) return std::unexpected(r.error());

  ProgramDraft draft;
  std::size_t next_event = 0;
  std::size_t next_row = 0;
  if (base != nullptr && !base->checkpoints.empty()) {
    // Checkpoints only move forward in rows and events, so those within the clean prefix are a
    // prefix of the list: bisect to its end, then test backwards from there.
    std::size_t kept = base->checkpoints.partition_point([&](const Checkpoint& checkpoint) {
      return checkpoint.next_row <= dirty_row && checkpoint.event_index <= dirty_event;
    });
    for (; kept > 0; --kept) {
      const Checkpoint& checkpoint = base->checkpoints[kept - 1];
      if (!can_resume_at(checkpoint, rows, events, horizon, dirty_row, dirty_event)) continue;
      draft.words = base->words;
      draft.words.truncate(checkpoint.word_count);
      draft.checkpoints = base->checkpoints;
      draft.checkpoints.truncate(kept);
      draft.cycle = checkpoint.cycle;
      next_event = checkpoint.event_index;
      next_row = checkpoint.next_row;
      break;
    }
  }

  for (std::size_t row_index = next_row; row_index < rows.size(); ++row_index) {
    const ScheduledSenderRow& row = rows[row_index];
    // The events up to the row's first send come before it, those up to its end ride on it.
    const std::size_t row_first_event = std::max(
        next_event,
        events.partition_point([&](const ReceiveEvent& e) { return e.cycle <= row.start; }));
    const std::size_t row_end_event =
        std::max(row_first_event,
                 events.partition_point([&](const ReceiveEvent& e) { return e.cycle <= row.end; }));
    if (auto res = append_receive_events_record(draft, events, next_event, row_first_event,
                                                row.start, row_index);
        !res) {
      return std::unexpected(res.error());
    }
    if (auto res = append_sender_message(draft, row, events, row_first_event, row_end_event);
        !res) {
      return std::unexpected(res.error());
    }
    record(draft, false, 0, row_index + 1, row_end_event);
    next_event = row_end_event;
  }
  if (auto res = append_receive_events_record(draft, events, next_event, events.size(), horizon,
                                              rows.size());
      !res) {
    return std::unexpected(res.error());
  }
  emit(draft, end_word);
  return EncodedSchedule{.checkpoints = std::move(draft.checkpoints),
                         .words = std::move(draft.words)};
}

}  // namespace zelk_exchange::encoding
