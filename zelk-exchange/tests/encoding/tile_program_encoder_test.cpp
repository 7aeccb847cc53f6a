#include "zelk_exchange/encoding/tile_program_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "encoding/program_draft.h"
#include "zelk_exchange/diagnostic/tile_program_validation.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace {

using namespace zelk_exchange;  // NOLINT: the test reads like the word tables
using encoding::build_scheduled_program;
using encoding::Checkpoint;
using encoding::EncodedSchedule;
using encoding::ProgramDraft;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

template <class T>
std::vector<T> all(const Chunked<T>& seq) {
  return std::vector<T>(seq.begin(), seq.end());
}

template <class T>
Chunked<T> chunked_of(std::initializer_list<T> values) {
  Chunked<T> seq;
  for (const T& v : values) seq.push(v);
  return seq;
}

constexpr std::uint32_t source_address = 0x100;  // item address of every test row's payload
constexpr std::uint32_t control_bits = 1;

/// A sender row of `items` payload words sent over [start, start + items): an initial send of up
/// to 64 words, then one continuation for the rest.
ScheduledSenderRow row_at(std::uint32_t start, std::uint32_t items) {
  Row words{row_entry_word, initial_send_word(std::min(items, 64u), source_address, control_bits)};
  std::size_t next = 2;
  if (items > 64) words[next++] = continuation_send_word(items - 64, control_bits);
  words[next] = end_word;
  return {.words = words, .start = start, .end = start + items};
}

// Events as the receive rows produce them: the delay fields of their words are not used.
ReceiveEvent pointer_at(std::uint32_t cycle, std::uint32_t value = 0x40) {
  return {.cycle = cycle, .word = pic_control_word(1, value), .kind = ReceiveEventKind::Pointer};
}
ReceiveEvent source_at(std::uint32_t cycle, std::uint32_t tile = 7) {
  return {.cycle = cycle, .word = xpic_control_word(1, tile), .kind = ReceiveEventKind::Source};
}
ReceiveEvent teardown_at(std::uint32_t cycle) {
  return {.cycle = cycle,
          .word = xpic_control_word(1, xpic_teardown),
          .kind = ReceiveEventKind::Teardown};
}

std::vector<std::uint32_t> encode(const Chunked<ScheduledSenderRow>& rows,
                                  const Chunked<ReceiveEvent>& events, std::uint32_t horizon) {
  auto encoded = build_scheduled_program(rows, events, horizon);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
  if (!encoded) return {};
  return all(encoded->words);
}

TEST(TileProgramEncoder, WaitsAreDelaysOfAtMostTheLongestLength) {
  const Chunked<ScheduledSenderRow> no_rows;
  const Chunked<ReceiveEvent> no_events;
  EXPECT_THAT(encode(no_rows, no_events, 0), ElementsAre(end_word));
  EXPECT_THAT(encode(no_rows, no_events, 5), ElementsAre(0x40A00004, end_word));
  EXPECT_THAT(encode(no_rows, no_events, 0x80001), ElementsAre(0x40A7FFFF, 0x40A00000, end_word));
}

TEST(TileProgramEncoder, ControlBeyondItsReachWaitsThenStretches) {
  // A PIC control reaches 128 cycles: delays take the cursor to 172, the control the rest.
  const std::uint32_t pic = pic_control_word(1, 0x40);
  EXPECT_THAT(encode({}, chunked_of({pointer_at(300)}), 300),
              ElementsAre(delay_word(172), (pic & 0x6007FFFF) | 127u << 19, end_word));
  // An XPIC control reaches 4096 cycles.
  const std::uint32_t xpic = xpic_control_word(1, 7);
  EXPECT_THAT(encode({}, chunked_of({source_at(100)}), 110),
              ElementsAre((xpic & 0x64003FFF) | 99u << 14, delay_word(10), end_word));
}

TEST(TileProgramEncoder, PairBecomesAnAlignedSendpicpBoundedByTheNextGroup) {
  // Pair at 10 with the cursor at 0: o = 9 needs one delay, but one delay would leave the
  // SENDPICP at an odd index, so two delays of 8 and 1. The next group at 30 bounds it: 20 words.
  const auto events = chunked_of({pointer_at(10, 0x123), source_at(10, 9), teardown_at(30)});
  auto encoded = build_scheduled_program({}, events, 40);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  const SendpicpWords sp = sendpicp_words(20, 0, 0, 0x123, 9);
  EXPECT_EQ(sp.first, 0xF0000000 | 19u << 21);
  EXPECT_EQ(sp.second, 0x123u | 9u << 18);
  EXPECT_THAT(all(encoded->words),
              ElementsAre(delay_word(8), delay_word(1), sp.first, sp.second,
                          xpic_control_word(1, xpic_teardown), delay_word(10), end_word));
  EXPECT_THAT(all(encoded->checkpoints),
              ElementsAre(Checkpoint{true, 29, 0, 2, 4, 29}, Checkpoint{false, 40, 0, 3, 5, 30}));
}

TEST(TileProgramEncoder, SenderRowIsSentFromItsStart) {
  Chunked<ScheduledSenderRow> rows;
  rows.push(row_at(1000, 100));
  auto encoded = build_scheduled_program(rows, {}, 1100);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_THAT(all(encoded->words),
              ElementsAre(delay_word(1000), initial_send_word(64, source_address, control_bits),
                          continuation_send_word(36, control_bits), end_word));
  EXPECT_THAT(all(encoded->checkpoints), ElementsAre(Checkpoint{false, 0, 1, 0, 3, 1100}));
}

TEST(TileProgramEncoder, SendsCarryTheControlsInsideARow) {
  // Row [10, 110) of 100 words; a pointer at 20 rides on a send issued at 19, a pair at 50 on a
  // SENDPICP whose source address continues the payload. The send carrying the pointer is cut
  // one word short (the parity look-ahead) so that the one-word send after it leaves the
  // SENDPICP at an even index.
  Chunked<ScheduledSenderRow> rows;
  rows.push(row_at(10, 100));
  const auto events = chunked_of({pointer_at(20, 0x55), pointer_at(50, 0x66), source_at(50, 3)});
  const SendpicpWords sp = sendpicp_words(61, source_address + 39, control_bits, 0x66, 3);
  EXPECT_THAT(encode(rows, events, 110),
              ElementsAre(delay_word(10), initial_send_word(9, source_address, control_bits),
                          send_with_pic_control_word(29, 0x55),
                          continuation_send_word(1, control_bits), sp.first, sp.second, end_word));
}

struct FailureCase {
  const char* name;
  Chunked<ScheduledSenderRow> rows;
  Chunked<ReceiveEvent> events;
  std::uint32_t horizon;
  std::string_view text;
};

Chunked<ScheduledSenderRow> one_row(ScheduledSenderRow row) { return chunked_of({row}); }

ScheduledSenderRow with_words(ScheduledSenderRow row, Row words) {
  row.words = words;
  return row;
}

TEST(TileProgramEncoder, UnencodableSchedulesNameTheBrokenRule) {
  const std::uint32_t initial = initial_send_word(10, source_address, control_bits);
  const FailureCase cases[] = {
      {"two XPIC controls at one cycle",
       {},
       chunked_of({source_at(10), teardown_at(10)}),
       20,
       "incompatible simultaneous receive controls"},
      {"horizon before the last control", {}, chunked_of({pointer_at(10)}), 5, "plan delay order"},
      {"control at phase entry",
       {},
       chunked_of({pointer_at(0)}),
       5,
       "receive control issue interval"},
      {"event word is no control",
       {},
       chunked_of({ReceiveEvent{5, 0, ReceiveEventKind::Source}}),
       10,
       "receive timed event"},
      {"pair at phase entry",
       {},
       chunked_of({pointer_at(0), source_at(0)}),
       10,
       "receive control at phase entry"},
      // One control word leaves the count odd, and the pair right after it has no room for a
      // delay to fix the parity.
      {"pair right after an odd word count",
       {},
       chunked_of({pointer_at(5), pointer_at(6), source_at(6)}),
       20,
       "SENDPICP instruction alignment"},
      {"pair bounded before its issue",
       {},
       chunked_of({pointer_at(10), source_at(10)}),
       5,
       "receive control order"},
      {"pair bounded at its issue",
       {},
       chunked_of({pointer_at(10), source_at(10)}),
       9,
       "empty SENDPICP interval"},
      {"two initial sends",
       one_row(with_words(row_at(10, 20), {row_entry_word, initial, initial, end_word})),
       {},
       30,
       "multiple initial sends"},
      {"no initial send",
       one_row(
           with_words(row_at(10, 10), {row_entry_word, continuation_send_word(10, 1), end_word})),
       {},
       30,
       "sender payload"},
      {"control after the payload", one_row({row_at(10, 10).words, 10, 30}),
       chunked_of({pointer_at(25)}), 30, "send control beyond payload"},
      {"row end beyond its payload",
       one_row({row_at(10, 10).words, 10, 25}),
       {},
       30,
       "sender payload horizon"},
      {"control on the first send", one_row(row_at(1000, 100)), chunked_of({pointer_at(1001)}),
       1100, "unencodable initial send control"},
      {"SENDPICP source beyond 18 bits",
       one_row(
           with_words(row_at(10, 64),
                      {row_entry_word, initial_send_word(64, 0x3FFF0, control_bits), end_word})),
       chunked_of({pointer_at(40), source_at(40)}), 80, "SENDPICP operand"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = build_scheduled_program(c.rows, c.events, c.horizon);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind(), ExchangeError::Kind::Schedule);
    EXPECT_EQ(encoded.error().schedule_text(), c.text);
  }
}

/// The schedule that the builder would hold for `rows`, `events` and `horizon`.
TileProgramSchedule schedule_of(const Chunked<ScheduledSenderRow>& rows,
                                const Chunked<ReceiveEvent>& events, std::uint32_t horizon) {
  TileProgramSchedule s;
  for (std::size_t i = 0; i < rows.size(); ++i) s.insert_sender_row(i, rows[i]);
  for (std::size_t i = 0; i < events.size(); ++i) s.insert_event(i, events[i]);
  s.set_horizon(horizon);
  return s;
}

// Every step after a wait that one delay word cannot hold starts where the whole wait ends: the
// program lasts the horizon and puts each control and send at its cycle.
TEST(TileProgramEncoder, StepsAfterAWaitOfSeveralDelaysStartWhereTheWaitEnds) {
  constexpr std::uint32_t d = max_delay_cycles;
  const std::uint32_t pic = pic_control_word(1, 0x40);
  const std::uint32_t xpic = xpic_control_word(1, 7);
  const SendpicpWords sp = sendpicp_words(10, 0, 0, 0x40, 7);
  struct Case {
    const char* name;
    Chunked<ScheduledSenderRow> rows;
    Chunked<ReceiveEvent> events;
    std::uint32_t horizon;
    std::vector<std::uint32_t> words;  // empty: only validated
  };
  const Case cases[] = {
      {"PIC control",
       {},
       chunked_of({pointer_at(d + 300)}),
       d + 310,
       {delay_word(d), delay_word(172), (pic & 0x6007FFFF) | 127u << 19, delay_word(10), end_word}},
      {"XPIC control",
       {},
       chunked_of({source_at(2 * d + 5000)}),
       2 * d + 5000,
       {delay_word(d), delay_word(d), delay_word(904), (xpic & 0x64003FFF) | 4095u << 14,
        end_word}},
      // Three delays would hold the wait of 2d + 1 cycles before the SENDPICP, but leave it at an
      // odd index: four, each as long as the ones still to come allow.
      {"pair",
       {},
       chunked_of({pointer_at(2 * d + 2), source_at(2 * d + 2)}),
       2 * d + 11,
       {delay_word(d), delay_word(d - 1), delay_word(1), delay_word(1), sp.first, sp.second,
        end_word}},
      {"sender row",
       one_row(row_at(3 * d, 100)),
       {},
       3 * d + 100,
       {delay_word(d), delay_word(d), delay_word(d),
        initial_send_word(64, source_address, control_bits),
        continuation_send_word(36, control_bits), end_word}},
      {"control inside a row",
       one_row(row_at(d + 0x10000, 100)),
       chunked_of({pointer_at(d + 0x10000 + 20)}),
       d + 0x10100,
       {}},
      {"row after the wait that ends a run of controls",
       one_row(row_at(2 * d + 20, 10)),
       chunked_of({pointer_at(10)}),
       2 * d + 30,
       {}},
      {"events after a long row-free stretch",
       one_row(row_at(10, 10)),
       chunked_of({teardown_at(4 * d), pointer_at(4 * d + 3), source_at(4 * d + 3)}),
       4 * d + 40,
       {}},
      // 8192 delays; rounding the delay count up must not wrap at the top of the cycle range.
      {"pair near the last cycle",
       {},
       chunked_of({pointer_at(0xFFFFFFF0), source_at(0xFFFFFFF0)}),
       0xFFFFFFFF,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = build_scheduled_program(c.rows, c.events, c.horizon);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    const std::vector<std::uint32_t> words = all(encoded->words);
    if (!c.words.empty()) {
      EXPECT_THAT(words, ElementsAreArray(c.words));
    }
    auto checked =
        diagnostic::validate_tile_program(0, schedule_of(c.rows, c.events, c.horizon), words);
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
    ASSERT_FALSE(encoded->checkpoints.empty());
    EXPECT_LE(encoded->checkpoints.back().cycle, c.horizon);
  }
}

// Failures that a sorted, consistent schedule never reaches, shown through the emitters.
TEST(TileProgramEncoder, EmittersRejectStepsOutOfOrder) {
  struct Case {
    const char* name;
    std::expected<void, ExchangeError> (*run)();
    std::string_view text;
  };
  const Case cases[] = {
      {"event before the cursor",
       [] {
         ProgramDraft d{.cycle = 20};
         return encoding::append_receive_events_record(d, chunked_of({pointer_at(10)}), 0, 1, 30,
                                                       0);
       },
       "receive event order"},
      {"pair of two XPIC controls",
       [] {
         ProgramDraft d;
         return encoding::append_receive_events_record(
             d, chunked_of({source_at(10), teardown_at(10)}), 0, 2, 30, 0);
       },
       "SENDPICP PIC control"},
      {"pair of two PIC controls",
       [] {
         ProgramDraft d;
         return encoding::append_receive_events_record(
             d, chunked_of({pointer_at(10), pointer_at(10)}), 0, 2, 30, 0);
       },
       "SENDPICP XPIC control"},
      {"row control before the cursor",
       [] {
         ProgramDraft d;
         return encoding::append_sender_message(d, row_at(10, 20), chunked_of({pointer_at(5)}), 0,
                                                1);
       },
       "send control order"},
      {"row control at phase entry",
       [] {
         ProgramDraft d;
         return encoding::append_sender_message(d, row_at(0, 20), chunked_of({pointer_at(0)}), 0,
                                                1);
       },
       "send control at phase entry"},
      {"row control after the row end",
       [] {
         ProgramDraft d;
         const ScheduledSenderRow row{row_at(10, 20).words, 10, 20};
         return encoding::append_sender_message(d, row, chunked_of({pointer_at(21)}), 0, 1);
       },
       "empty receive-control continuation"},
      {"row start before the cursor",
       [] {
         ProgramDraft d{.cycle = 11};
         return encoding::append_sender_message(d, row_at(10, 20), {}, 0, 0);
       },
       "plan delay order"},
      {"more words than the payload",
       [] {
         ProgramDraft d;
         encoding::SenderPayload payload{.left = 5};
         return encoding::emit_sender_words(d, payload, 6, false);
       },
       "sender payload overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().schedule_text(), c.text);
  }
}

TEST(TileProgramEncoder, SendsBeforeASendpicpEndAtAnEvenWordIndex) {
  struct Case {
    std::size_t words_before;
    std::uint32_t count;
    std::vector<std::uint32_t> sends;  // payload words per emitted send
  };
  const Case cases[] = {
      {0, 10, {1, 9}},  // one send would leave the SENDPICP at index 1
      {1, 10, {10}},    // already even
      {0, 4097, {4096, 1}},
      {1, 4097, {1, 4095, 1}},  // the last send of at least two words is split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.words_before << " words, " << c.count);
    ProgramDraft d;
    for (std::size_t i = 0; i < c.words_before; ++i) d.words.push(delay_word(1));
    encoding::SenderPayload payload{.initial_send = 0, .left = 10000, .initial_pending = false};
    ASSERT_TRUE(encoding::emit_sender_words(d, payload, c.count, true).has_value());
    std::vector<std::uint32_t> sends;
    for (std::size_t i = c.words_before; i < d.words.size(); ++i) {
      sends.push_back(continuation_items(d.words[i]));
    }
    EXPECT_THAT(sends, ElementsAreArray(c.sends));
    EXPECT_EQ(d.words.size() % 2, 0u);
    EXPECT_EQ(d.cycle, c.count);
  }
  ProgramDraft odd;
  odd.words.push(delay_word(1));
  encoding::SenderPayload payload{.left = 10, .initial_pending = false};
  auto r = encoding::emit_sender_words(odd, payload, 0, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().schedule_text(), "SENDPICP instruction alignment");
}

/// `count` rows of 10 words, one every 20 cycles from cycle 10, with a pointer control between
/// each two; the horizon right after the last row.
TileProgramSchedule many_rows(std::size_t count) {
  TileProgramSchedule s;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = static_cast<std::uint32_t>(10 + 20 * i);
    s.insert_sender_row(i, row_at(start, 10));
    s.insert_event(i, pointer_at(start + 15));
  }
  s.set_horizon(static_cast<std::uint32_t>(20 * count + 10));
  return s;
}

/// The checkpoints without their limits. A kept checkpoint keeps the limit its step was encoded
/// with (the words after it depend on it only for a pair, and a pair checkpoint is resumed from
/// only while the limit is unchanged), so an encoding from scratch may record a newer value.
std::vector<Checkpoint> meaningful(const Chunked<Checkpoint>& checkpoints) {
  std::vector<Checkpoint> out = all(checkpoints);
  for (Checkpoint& cp : out) cp.limit = 0;
  return out;
}

void expect_same_encoding(const EncodedSchedule& got, const EncodedSchedule& want) {
  EXPECT_EQ(all(got.words), all(want.words));
  EXPECT_EQ(meaningful(got.checkpoints), meaningful(want.checkpoints));
}

TEST(TileProgramEncoder, RowAppendedAfterAllRowsResumesAndSharesTheBaseWords) {
  // 128 events fill one chunk exactly: the first dirty event is one past the last chunk.
  const TileProgramSchedule before = many_rows(128);
  auto base = before.encoded();
  ASSERT_TRUE(base.has_value());
  ASSERT_GT((*base)->words.size(), 2 * Chunked<std::uint32_t>::chunk_size);

  TileProgramSchedule after = before;  // as the builder does: clone, invalidate, change
  after.invalidate();
  after.insert_sender_row(128, row_at(2570, 10));
  after.set_horizon(2580);
  auto resumed = after.encoded();
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();

  auto scratch = build_scheduled_program(after.sender_rows(), after.events(), after.horizon());
  ASSERT_TRUE(scratch.has_value());
  expect_same_encoding(**resumed, *scratch);
  // The full chunks before the resume point are the base's own, not recomputed copies.
  EXPECT_EQ(&(*resumed)->words[0], &(*base)->words[0]);
  EXPECT_EQ(&(*resumed)->words[128], &(*base)->words[128]);
  EXPECT_EQ(&(*resumed)->checkpoints[0], &(*base)->checkpoints[0]);
  EXPECT_NE(&(*scratch).words[0], &(*base)->words[0]);
}

TEST(TileProgramEncoder, PairCheckpointIsNotResumedWhenItsBoundMoved) {
  // The SENDPICP of the pair at 10 runs up to the cycle before the next group; moving that group
  // from 30 to 40 changes its length, so the checkpoint after the pair must not be reused.
  const auto old_events = chunked_of({pointer_at(10), source_at(10), teardown_at(30)});
  auto base = build_scheduled_program({}, old_events, 50);
  ASSERT_TRUE(base.has_value());
  ASSERT_TRUE(base->checkpoints[0].pair);

  const auto new_events = chunked_of({pointer_at(10), source_at(10), teardown_at(40)});
  auto resumed = build_scheduled_program({}, new_events, 50, &*base, 0, 2);
  auto scratch = build_scheduled_program({}, new_events, 50);
  ASSERT_TRUE(resumed.has_value());
  ASSERT_TRUE(scratch.has_value());
  expect_same_encoding(*resumed, *scratch);
  EXPECT_EQ(send_items(resumed->words[2]), 30u);
}

TEST(TileProgramEncoder, ChangedEventsAreRecheckedFromTheirGroupOn) {
  // The base saw one control at 20; a second one at that cycle makes an invalid pair, which the
  // group check finds although the event before it is unchanged.
  const auto old_events = chunked_of({pointer_at(5), source_at(20)});
  auto base = build_scheduled_program({}, old_events, 30);
  ASSERT_TRUE(base.has_value());
  const auto new_events = chunked_of({pointer_at(5), source_at(20), teardown_at(20)});
  auto resumed = build_scheduled_program({}, new_events, 30, &*base, 0, 2);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().schedule_text(), "incompatible simultaneous receive controls");
}

/// Whether `words` hold a wait that one delay word cannot: a longest delay and a delay after it.
bool has_wait_of_several_delays(const std::vector<std::uint32_t>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == delay_word(max_delay_cycles) && word_kind(words[i + 1]) == WordKind::Delay) {
      return true;
    }
  }
  return false;
}

// Random schedules grown one change at a time, as the phase builder grows them (clone,
// invalidate, change, encode; a change that does not encode is dropped): the resumed encoding
// equals the encoding from scratch after every step, words, checkpoints and errors alike, and
// does what the schedule asks for. Most changes land near an existing control, so that controls,
// pairs and rows keep meeting however long the schedule grows; now and then one lands 2^19 to
// 2^21 cycles past the horizon, some of those right around a multiple of the longest delay, so
// that waits of several delay words come before controls, pairs, rows and the horizon.
TEST(TileProgramEncoder, ResumedEncodingEqualsEncodingFromScratch) {
  std::mt19937 rng(1219);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto position = [&](const TileProgramSchedule& s) -> std::uint32_t {
    const std::uint32_t end = s.horizon();
    const auto& events = s.events();
    switch (below(8)) {
      case 0:
        if (below(2) == 0) return end + (1 + below(4)) * max_delay_cycles - 2 + below(5);
        return end + max_delay_cycles + below(3 * max_delay_cycles);
      case 1:
        return below(end + 300);
      default: {
        if (events.empty()) return below(end + 300);
        const std::uint32_t near = events[below(static_cast<std::uint32_t>(events.size()))].cycle;
        return near - std::min(near, 150u) + below(300);
      }
    }
  };
  for (int trial = 0; trial < 6; ++trial) {
    TileProgramSchedule current;
    int kept = 0;
    int kept_with_long_waits = 0;
    for (int step = 0; step < 400; ++step) {
      TileProgramSchedule next = current;
      next.invalidate();
      const std::uint32_t end = next.horizon();
      const std::uint32_t at = position(next);
      switch (below(4)) {
        case 0: {  // a sender row where it does not overlap another
          const std::uint32_t items = 1 + below(below(2) == 0 ? 64 : 300);
          const auto& rows = next.sender_rows();
          const std::size_t p =
              rows.partition_point([&](const ScheduledSenderRow& r) { return r.start < at; });
          if ((p > 0 && rows[p - 1].end > at) || (p < rows.size() && rows[p].start < at + items)) {
            continue;
          }
          next.insert_sender_row(p, row_at(at, items));
          next.set_horizon(std::max(end, at + items));
          break;
        }
        case 1:
        case 2: {  // one control, or a pointer and a source at one cycle
          const std::size_t p =
              next.events().partition_point([&](const ReceiveEvent& e) { return e.cycle <= at; });
          if (below(3) == 0) {
            next.insert_event(p, pointer_at(at, below(0x40000)));
            next.insert_event(p + 1, source_at(at, below(1472)));
          } else if (below(2) == 0) {
            next.insert_event(p, pointer_at(at, below(0x40000)));
          } else {
            next.insert_event(p, teardown_at(at));
          }
          next.set_horizon(std::max(end, at + below(50)));
          break;
        }
        case 3:  // a removed control
          if (next.events().empty()) continue;
          next.remove_event(below(static_cast<std::uint32_t>(next.events().size())));
          break;
      }
      auto resumed = next.encoded();
      auto scratch = build_scheduled_program(next.sender_rows(), next.events(), next.horizon());
      ASSERT_EQ(resumed.has_value(), scratch.has_value()) << "trial " << trial << " step " << step;
      if (!scratch) {
        EXPECT_EQ(resumed.error(), scratch.error());
        continue;
      }
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " step " << step);
      expect_same_encoding(**resumed, *scratch);
      const std::vector<std::uint32_t> words = all(scratch->words);
      auto checked = diagnostic::validate_tile_program(0, next, words);
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      current = next;
      ++kept;
      if (has_wait_of_several_delays(words)) ++kept_with_long_waits;
    }
    EXPECT_GT(kept, 30) << "trial " << trial << " kept too few changes to test resumption";
    EXPECT_GT(kept_with_long_waits, 10) << "trial " << trial << " reached too few long waits";
  }
}

}  // namespace
