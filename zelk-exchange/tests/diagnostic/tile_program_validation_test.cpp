/*
 * Checks hand-written instruction words against small hand-built schedules, so the validator is
 * tested without the encoder. Two helpers build the schedules, one with a sender row and one with
 * receive controls, and table-driven tests pass them to the validator with programs that either
 * match or break a rule. Rejections are told apart by their error text. The last test also
 * captures the trace event of a control mismatch, through a sink function that writes to a shared
 * vector.
 */
#include "zelk_exchange/diagnostic/tile_program_validation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zelk_support/trace.h"

namespace {

using zelk_exchange::ReceiveEvent;
using zelk_exchange::ReceiveEventKind;
using zelk_exchange::ScheduledSenderRow;
using zelk_exchange::TileProgramSchedule;
using zelk_exchange::diagnostic::validate_tile_program;

constexpr std::uint32_t end_word = 0x43A00000;
// A delay word holds its length minus one in the low bits: 0x40A00009 waits 10 cycles and
// 0x40A00000 waits one.
constexpr std::uint32_t delay_10 = 0x40A00009;
constexpr std::uint32_t delay_9 = 0x40A00008;
constexpr std::uint32_t delay_1 = 0x40A00000;
constexpr std::uint32_t initial_64 = 0x7FE00001;       // 64 items, control 1
constexpr std::uint32_t continuation_36 = 0x74600001;  // 36 items, control 1
constexpr std::uint32_t continuation_35 = 0x74400001;  // 35 items, control 1
// An address-less SENDPICP of one item: XPIC value 3 and PIC value 8, one cycle after its issue.
constexpr std::uint32_t sendpicp_controls = 0xF0000000;
constexpr std::uint32_t sendpicp_values = 3u << 18 | 8;

// One sender row of 100 items whose sends run over [10, 110).
TileProgramSchedule row_from_10() {
  TileProgramSchedule s;
  // Zeros fill the fixed-length word array after end_word.
  s.insert_sender_row(
      0, ScheduledSenderRow{
             {0x41800003, 0x40A00009, 0x7FE00001, 0x74600001, end_word, 0, 0, 0, 0}, 10, 110});
  s.set_horizon(110);
  return s;
}

// The PIC pointer (value 8) and the XPIC source (value 3) both at cycle 20, in `order`.
TileProgramSchedule controls_at_20(bool pic_first, bool with_xpic = true) {
  TileProgramSchedule s;
  const ReceiveEvent pic{20, 0x60000008, ReceiveEventKind::Pointer};
  const ReceiveEvent xpic{20, 0x64000003, ReceiveEventKind::Source};
  // The condition groups as (pic_first || !with_xpic), so without the XPIC event the pointer is
  // inserted at index 0 whatever pic_first says.
  s.insert_event(0, pic_first || !with_xpic ? pic : xpic);
  if (with_xpic) s.insert_event(1, pic_first ? xpic : pic);
  s.set_horizon(20);
  return s;
}

// The delays end at cycle 19, where the SENDPICP is issued; its controls act at 20, and its one
// item ends the program at the horizon of 20. Splitting the wait in two puts the SENDPICP at the
// even word index 2.
const std::vector<std::uint32_t> controls_program = {delay_10, delay_9, sendpicp_controls,
                                                     sendpicp_values, end_word};

TEST(TileProgramValidation, AcceptsProgramsThatDoWhatTheScheduleAsks) {
  struct Case {
    const char* name;
    TileProgramSchedule schedule;
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {"InitialAndContinuationCoverTheRow",
       row_from_10(),
       {delay_10, initial_64, continuation_36, end_word}},
      // Both lists are sorted by (cycle, stream, value), so the order within a cycle is free.
      {"ControlsInScheduleOrder", controls_at_20(true), controls_program},
      {"ControlsInOtherOrder", controls_at_20(false), controls_program},
      {"IdleTile", TileProgramSchedule{}, {end_word}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = validate_tile_program(0, c.schedule, c.words);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // The count covers every word, including the second SENDPICP word and end_word.
    EXPECT_EQ(d->words, c.words.size());
  }
}

TEST(TileProgramValidation, ReportsTheFirstFailedCheck) {
  struct Case {
    const char* name;
    TileProgramSchedule schedule;
    std::vector<std::uint32_t> words;
    std::string_view text;
  };
  TileProgramSchedule horizon_5;
  horizon_5.set_horizon(5);
  // The three row cases still last 110 cycles, so the horizon check passes and the interval check
  // must reject them: 10 + 64 + 1 + 35 leaves a hole at cycle 74, 10 + 1 + 64 + 35 starts sending
  // at 11, and 10 + 64 + 35 + 1 stops at 109.
  const Case cases[] = {
      {"Truncated", TileProgramSchedule{}, {sendpicp_controls}, "truncated SENDPICP payload"},
      // The horizon is tested before the instructions.
      {"HorizonBeforeUnknown", horizon_5, {0x80000000, end_word}, "encoded tile horizon mismatch"},
      {"Unknown",
       TileProgramSchedule{},
       {0x80000000, end_word},
       "unknown encoded exchange instruction"},
      {"MissingControl", controls_at_20(true, false), controls_program,
       "encoded incoming-control mismatch"},
      {"GapInsideRow",
       row_from_10(),
       {delay_10, initial_64, delay_1, continuation_35, end_word},
       "encoded sender interval mismatch"},
      {"RowStartsLate",
       row_from_10(),
       {delay_10, delay_1, initial_64, continuation_35, end_word},
       "encoded sender interval mismatch"},
      {"RowEndsEarly",
       row_from_10(),
       {delay_10, initial_64, continuation_35, delay_1, end_word},
       "encoded sender interval mismatch"},
      // The same controls, carried by a SENDPICP that also sends an item.
      {"SendWithoutRow",
       controls_at_20(true),
       {delay_10, delay_9, sendpicp_controls | 1, sendpicp_values, end_word},
       "unexpected encoded outgoing interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = validate_tile_program(0, c.schedule, c.words);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().is_schedule(c.text)) << d.error().message();
  }
}

// Lives outside the test because the sink is a plain function and cannot capture a local.
std::vector<std::map<std::string, std::string>> recorded;

void record(const zelk_support::trace::Event& event) {
  // Other trace messages are dropped, so the test can require exactly one record.
  if (event.message != "encoded incoming controls differ from the phase schedule") return;
  auto& fields = recorded.emplace_back();
  // Names and values are copied into owned strings, which stay valid after the event is gone.
  for (const auto& f : event.fields) fields[std::string(f.name)] = f.value;
}

TEST(TileProgramValidation, ControlMismatchTracesTheFirstDifference) {
  recorded.clear();
  zelk_support::trace::install_sink(record, zelk_support::trace::Level::Debug);
  auto d = validate_tile_program(7, controls_at_20(true, false), controls_program);
  // The sink is removed before the assertions, since a failing ASSERT returns at once and would
  // leave it installed for later tests.
  zelk_support::trace::install_sink(nullptr, zelk_support::trace::Level::Off);
  ASSERT_FALSE(d.has_value());
  ASSERT_EQ(recorded.size(), 1u);
  // Both sorted lists start with the PIC control, so they first differ at index 1, where the
  // program has the XPIC control and the schedule has run out.
  const std::map<std::string, std::string> expected = {
      {"tile", "7"},
      {"first_mismatch", "1"},
      {"actual_len", "2"},
      {"expected_len", "1"},
      {"actual", "Some((20, IncomingControl { stream: Xpic, value: 3 }))"},
      {"expected", "None"},
      {"actual_window",
       "Some([(20, IncomingControl { stream: Pic, value: 8 }), "
       "(20, IncomingControl { stream: Xpic, value: 3 })])"},
      {"expected_window", "Some([(20, IncomingControl { stream: Pic, value: 8 })])"},
  };
  EXPECT_EQ(recorded[0], expected);
}

}  // namespace
