#include "zelk_exchange/encoding/tile_program_encoder.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "zelk_exchange/exchange_words.h"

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
std::size_t group_end(const Chunked<ReceiveEvent>& events, std::size_t first, std::size_t last) {
  std::size_t x = first + 1;
  while (x < last && events[x].cycle == events[first].cycle) ++x;
  return x;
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
  draft.checkpoints.push({.pair = pair,
                          .limit = limit,
                          .next_row = next_row,
                          .event_index = event_index,
                          .word_count = draft.words.size(),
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

Result append_receive_group(ProgramDraft& draft, const Chunked<ReceiveEvent>& events, std::size_t f,
                            std::size_t x, std::uint32_t m) {
  const std::uint32_t c = events[f].cycle;
  if (x - f == 1) {
    auto control = retime_control(events[f].word, draft.cycle, c);
    if (!control) return std::unexpected(control.error());
    emit_wait(draft, control->wait);
    emit(draft, control->word);
    draft.cycle = c;
    return {};
  }
  if (x - f != 2) return fail("incompatible simultaneous receive controls");
  if (c == 0) return fail("receive control at phase entry");
  if (c - 1 < draft.cycle) return fail("plan delay order");
  // The SENDPICP is issued at c - 1 and must start at an even word index; the delays before it
  // fix the parity, so their count may need to be one more than the wait requires.
  const std::uint32_t o = c - 1 - draft.cycle;
  if (o == 0 && odd(draft.words.size())) return fail(schedule_text::sendpicp_alignment);
  if (o > 0) {
    // ceil(o / max_delay_cycles); o + max_delay_cycles - 1 would wrap near the end of the cycles.
    std::uint32_t t = o / max_delay_cycles + (o % max_delay_cycles != 0 ? 1 : 0);
    if (odd(draft.words.size() + t)) ++t;
    if (o < t) return fail(schedule_text::sendpicp_alignment);
    for (std::uint32_t delays_left = t; delays_left > 0; --delays_left) {
      const std::uint32_t cycles_left = c - 1 - draft.cycle;
      emit_delay(draft, std::min(max_delay_cycles, cycles_left - (delays_left - 1)));
    }
  }
  if (m < draft.cycle) return fail("receive control order");
  if (m == draft.cycle) return fail("empty SENDPICP interval");
  auto pair = split_pair(events[f], events[f + 1]);
  if (!pair) return std::unexpected(pair.error());
  const auto [pic, xpic] = *pair;
  const std::uint32_t n = std::min(m - (c - 1), max_send_items);
  const SendpicpWords sp = sendpicp_words(n, 0, 0, pic_event_value(*pic), xpic_event_value(*xpic));
  draft.words.extend({sp.first, sp.second});
  draft.cycle = c - 1 + n;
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
    const std::uint32_t n = size_of(i);
    if (payload.initial_pending && n > max_send_items) return fail("initial send size");
    if (i == split) {
      emit_sends(draft, payload, 1);
      emit_sends(draft, payload, n - 1);
    } else {
      emit_sends(draft, payload, n);
    }
  }
  if (pair && odd(draft.words.size())) return fail(schedule_text::sendpicp_alignment);
  return {};
}

Result append_receive_events_record(ProgramDraft& draft, const Chunked<ReceiveEvent>& events,
                                    std::size_t first, std::size_t last, std::uint32_t limit,
                                    std::size_t next_row) {
  for (std::size_t f = first; f < last;) {
    const std::size_t x = group_end(events, f, last);
    const std::uint32_t m = x < last ? cycle_before(events[x].cycle) : limit;
    if (auto r = append_receive_group(draft, events, f, x, m); !r) return r;
    record(draft, x - f == 2, m, next_row, x);
    f = x;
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

  for (std::size_t f = first; f < last;) {
    const std::size_t x = group_end(events, f, last);
    const bool pair = x - f == 2;
    if (x - f > 2) return fail("incompatible simultaneous receive controls");
    const std::uint32_t v = events[f].cycle;
    if (v == 0) return fail("send control at phase entry");
    if (v - 1 < draft.cycle) return fail("send control order");
    const std::uint32_t gap = v - 1 - draft.cycle;
    if (payload.left <= gap) return fail("send control beyond payload");
    if (auto r = emit_sender_words(draft, payload, gap, pair); !r) return r;
    const std::uint32_t m = x < last ? cycle_before(events[x].cycle) : row.end;
    if (m < draft.cycle) return fail("send control order");
    std::uint32_t room = m - draft.cycle;
    // Keep the next SENDPICP (if the next group is a pair) at an even word index.
    if (x < last && group_end(events, x, last) - x == 2 && room >= 2 &&
        odd(draft.words.size() + (pair ? 2 : 1))) {
      --room;
    }
    const std::uint32_t sendable = std::min(room, payload.left);
    if (sendable == 0) return fail("empty receive-control continuation");
    const std::uint32_t n = std::min(sendable, max_send_items);
    if (pair) {
      if (first_address > std::numeric_limits<std::uint32_t>::max() - payload.sent) {
        return fail("SENDPICP source overflow");
      }
      const std::uint32_t address = first_address + payload.sent;
      if (address > max_address_field) return fail("SENDPICP operand");
      auto split = split_pair(events[f], events[f + 1]);
      if (!split) return std::unexpected(split.error());
      const auto [pic, xpic] = *split;
      const SendpicpWords sp = sendpicp_words(n, address, payload.control, pic_event_value(*pic),
                                              xpic_event_value(*xpic));
      draft.words.extend({sp.first, sp.second});
    } else {
      const ReceiveEvent& e = events[f];
      emit(draft, is_xpic_event(e) ? send_with_xpic_control_word(n, xpic_event_value(e))
                                   : send_with_pic_control_word(n, pic_event_value(e)));
    }
    draft.cycle += n;
    payload.sent += n;
    payload.left -= n;
    f = x;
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
  for (std::size_t f = from; f < events.size();) {
    const std::size_t x = group_end(events, f, events.size());
    if (x - f > 2 || (x - f == 2 && !is_compatible_pair(events[f].kind, events[f + 1].kind))) {
      return fail("incompatible simultaneous receive controls");
    }
    f = x;
  }
  return {};
}

/// Whether the base's encoding up to `cp` is what encoding the current rows and events would
/// produce up to that step, so that encoding may continue from it.
bool can_resume_at(const Checkpoint& cp, const Chunked<ScheduledSenderRow>& rows,
                   const Chunked<ReceiveEvent>& events, std::uint32_t horizon,
                   std::size_t dirty_row, std::size_t dirty_event) {
  if (cp.next_row > dirty_row || cp.event_index > dirty_event) return false;
  // A: where the run of events that the checkpoint lies in must end.
  const std::uint32_t a = cp.next_row < rows.size() ? rows[cp.next_row].start : horizon;
  if (cp.cycle > a) return false;
  const bool has_next = cp.event_index < events.size();
  if (has_next && events[cp.event_index].cycle <= cp.cycle) return false;
  if (cp.event_index >= 1 && cp.event_index - 1 < events.size() &&
      events[cp.event_index - 1].cycle >= a) {
    return false;
  }
  if (cp.pair) {
    // A SENDPICP's length depends on the cycle that bounds it, which may have moved.
    const std::uint32_t limit = has_next && events[cp.event_index].cycle < a
                                    ? cycle_before(events[cp.event_index].cycle)
                                    : a;
    if (cp.limit != limit) return false;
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
    std::size_t k = base->checkpoints.partition_point([&](const Checkpoint& cp) {
      return cp.next_row <= dirty_row && cp.event_index <= dirty_event;
    });
    while (k > 0) {
      const Checkpoint& cp = base->checkpoints[k - 1];
      if (can_resume_at(cp, rows, events, horizon, dirty_row, dirty_event)) {
        draft.words = base->words;
        draft.words.truncate(cp.word_count);
        draft.checkpoints = base->checkpoints;
        draft.checkpoints.truncate(k);
        draft.cycle = cp.cycle;
        next_event = cp.event_index;
        next_row = cp.next_row;
        break;
      }
      --k;
    }
  }

  for (std::size_t r = next_row; r < rows.size(); ++r) {
    const ScheduledSenderRow& row = rows[r];
    const std::size_t lo = std::max(next_event, events.partition_point([&](const ReceiveEvent& e) {
      return e.cycle <= row.start;
    }));
    const std::size_t hi = std::max(
        lo, events.partition_point([&](const ReceiveEvent& e) { return e.cycle <= row.end; }));
    if (auto res = append_receive_events_record(draft, events, next_event, lo, row.start, r);
        !res) {
      return std::unexpected(res.error());
    }
    if (auto res = append_sender_message(draft, row, events, lo, hi); !res) {
      return std::unexpected(res.error());
    }
    record(draft, false, 0, r + 1, hi);
    next_event = hi;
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
