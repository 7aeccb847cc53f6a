/*
 * Checks that reading the words of a sender or receiver row yields the right cycles, by comparing
 * hand-built rows with timings worked out in advance. The helpers at the top build rows and turn
 * timings into text; the tables then go through sender_row_timing and receive_row_timing, first
 * with rows that parse and then with rows that must be refused. Later cases go one level up, to
 * MulticastPlan::prepare, which times a sender and its receivers together, and to plans built by
 * the q40 topology. The last case checks the fixed-capacity event list that a receiver's timing
 * carries.
 */
#include "zelk_exchange/row_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_exchange/topology.h"

namespace {

using zelk_exchange::continuation_send_word;
using zelk_exchange::delay_word;
using zelk_exchange::initial_send_word;
using zelk_exchange::MulticastPlan;
using zelk_exchange::pic_control_word;
using zelk_exchange::pic_format_end;
using zelk_exchange::pic_format_start;
using zelk_exchange::receive_row_timing;
using zelk_exchange::ReceiveEvent;
using zelk_exchange::ReceiveRowTiming;
using zelk_exchange::Row;
using zelk_exchange::sender_row_timing;
using zelk_exchange::SenderRowTiming;
using zelk_exchange::xpic_control_word;
using enum zelk_exchange::ReceiveEventKind;

constexpr std::uint32_t entry = zelk_exchange::row_entry_word;
constexpr std::uint32_t end = zelk_exchange::end_word;
constexpr std::uint32_t teardown = zelk_exchange::xpic_teardown;
constexpr std::uint32_t paired_teardown = zelk_exchange::paired_xpic_teardown;

// A row from its first words; the rest are zero.
Row row(std::initializer_list<std::uint32_t> words) {
  Row r{};
  std::size_t i = 0;
  for (const std::uint32_t w : words) r.at(i++) = w;
  return r;
}

// The first argument is the number of cycles the word takes, and its control counts at the end of
// them. Cycles therefore add up along a row: pic(43, ...) after xpic(1, ...) and xpic(10, ...)
// lands at 1 + 10 + 43 = 54.
std::uint32_t pic(std::uint32_t d, std::uint32_t value) { return pic_control_word(d, value); }
std::uint32_t xpic(std::uint32_t d, std::uint32_t value) { return xpic_control_word(d, value); }

// A readable form, so that a mismatch shows which field differs.
std::string describe(const ReceiveRowTiming& t) {
  std::ostringstream out;
  out << "events";
  for (const ReceiveEvent& e : t.events) {
    // std::hex stays in force on the stream, so std::dec has to follow the word. Without it the
    // kind, and the cycles and fields printed later, would come out in hexadecimal too.
    out << " (" << e.cycle << ", 0x" << std::hex << e.word << std::dec << ", "
        << static_cast<int>(e.kind) << ")";
  }
  // An unset field prints as "none" rather than as a number, so that a row without a pointer stays
  // distinct from one whose pointer_address is 0, as in point_receiver.
  const auto field = [&](const char* name, std::optional<std::uint32_t> v) {
    out << " " << name << "=";
    if (v) {
      out << *v;
    } else {
      out << "none";
    }
  };
  field("teardown", t.teardown);
  field("source", t.source);
  field("paired_start", t.paired_start);
  field("paired_end", t.paired_end);
  field("pointer", t.pointer);
  field("pointer_address", t.pointer_address);
  // The tables compare timings through this text, so a field added to the timing goes unchecked
  // there until it is printed here.
  out << " end=" << t.end << " paired=" << t.paired;
  return out.str();
}

std::string describe(const SenderRowTiming& t) {
  std::ostringstream out;
  out << t.first_send << ".." << t.last_send_end << " end " << t.end;
  return out.str();
}

// Rows as the transfer row builders make them on q40.

// point_to_point(0, 1, 10): l = -28, direction 1.
const Row point_sender = row({entry, delay_word(140), initial_send_word(10, 0, 1), end});
// Its receiver row on pair row 0, completed with source 0.
const Row point_receiver =
    row({entry, xpic(113, 0), xpic(10, teardown), pic(42, 0), delay_word(15), end});
// multicast(0, [1, 2, 3], 10, 0), receiver tile 2 (K = 0), pointer placeholder 0x14000.
const Row multicast_receiver =
    row({entry, xpic(1, 0), xpic(10, teardown), pic(44, 0x14000), delay_word(15), end});
// paired_multicast(0, [2, 3], 10): tile 2, the earlier tile of its pair, and its partner.
const Row paired_earlier =
    row({entry, xpic(1, 0x2000), xpic(10, paired_teardown), pic(43, pic_format_start(1)), pic(2, 0),
         pic(8, pic_format_end), delay_word(7), end});
// With no mux controls, the first word covers the whole wait: 54 here equals 1 + 10 + 43 in
// paired_earlier. From there both rows share the cycles 54, 56, 64 and 71.
const Row paired_partner = row(
    {entry, pic(54, pic_format_start(1)), pic(2, 0), pic(8, pic_format_end), delay_word(7), end});

struct SenderCase {
  const char* name;
  Row row;
  // Written as first send, end of the last send, end of the row.
  SenderRowTiming timing;
};

TEST(SenderRowTiming, FindsSendsAndLength) {
  // With these arguments the second word has the bits of a delay word. In the last case below the
  // sender's length counts both words: 3 for the first send with a control, 10 for the payload,
  // then 4 and 5 for the pair, so the row ends at 22 while the payload stays at 3 to 13.
  const auto sendpicp = zelk_exchange::sendpicp_words(4, 0, 0, 4, 0x1028);
  ASSERT_EQ(sendpicp.second, delay_word(5));  // the second word reads as a delay of 5 on its own
  // The payload runs from the first plain send to the end of the last one. A continuation extends
  // it, 140 + 64 + 36 = 240, but a trailing delay does not: in the padded row the send ends at 1
  // and the delay of 5 moves just the row's end, to 6.
  const SenderCase cases[] = {
      {"point to point", point_sender, {140, 150, 150}},
      {"latest receiver pads to six cycles",  // l = 112, n = 1
       row({entry, initial_send_word(1, 0, 1), delay_word(5), end}),
       {0, 1, 6}},
      {"continuation send ends the payload",
       row({entry, delay_word(140), initial_send_word(64, 0, 1), continuation_send_word(36, 1),
            end}),
       {140, 240, 240}},
      {"sends carrying controls take cycles but are not sends",
       row({entry, zelk_exchange::send_with_xpic_control_word(3, 5), initial_send_word(10, 0, 3),
            sendpicp.first, sendpicp.second, end}),
       {3, 13, 22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timing = sender_row_timing(c.row);
    ASSERT_TRUE(timing.has_value()) << timing.error().message();
    EXPECT_EQ(describe(*timing), describe(c.timing));
  }
}

struct ErrorCase {
  const char* name;
  Row row;
  // The text tells which check refused the row, so a row refused for another reason still fails
  // its case.
  std::string_view text;
};

TEST(SenderRowTiming, RejectsMalformedRows) {
  // Reading stops at the end word, so the send behind it in the second row is not payload. The
  // third row has a valid send but no end word in its nine words. In the last row the send carries
  // a PIC control, which does not count as payload, so it gets the same error as a row that sends
  // nothing before its end.
  const ErrorCase cases[] = {
      {"wrong entry word", row({entry - 1, initial_send_word(1, 0, 1), end}), "sender row entry"},
      {"end word first", row({entry, end, initial_send_word(1, 0, 1)}), "sender payload"},
      {"no end word",
       row({entry, initial_send_word(1, 0, 1), delay_word(1), delay_word(1), delay_word(1),
            delay_word(1), delay_word(1), delay_word(1), delay_word(1)}),
       "sender row return"},
      {"only sends carrying controls",
       row({entry, zelk_exchange::send_with_pic_control_word(4, 0), delay_word(3), end}),
       "sender payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timing = sender_row_timing(c.row);
    ASSERT_FALSE(timing.has_value());
    EXPECT_TRUE(timing.error().is_schedule(c.text)) << timing.error().message();
  }
}

struct ReceiveCase {
  const char* name;
  Row row;
  // Optional fields that a case leaves out stay empty, and so assert that the row has no such
  // control.
  ReceiveRowTiming timing;
};

TEST(ReceiveRowTiming, FindsControlsAndTheirCycles) {
  // Both controls of the pair take effect at cycle 1, the XPIC one listed first: the source as
  // 0x64000005, then the pointer as 0x60000100. Read as a receiver row, the pair lasts 4 cycles,
  // so the xpic(6, teardown) behind it lands at 10.
  const auto ordinary_sendpicp = zelk_exchange::sendpicp_words(4, 0, 0, 0x100, 5);
  // The 0x2000 in the source value makes the event a PairedSource, and the format start makes the
  // other half a FormatMarker instead of a pointer. The pair lasts 2 cycles, so the PIC controls
  // that follow land at 2 + 3 = 5 and 5 + 4 = 9, and the teardown at 10.
  const auto paired_sendpicp =
      zelk_exchange::sendpicp_words(2, 0, 0, pic_format_start(2), 0x2000 | 7);
  // Event cycles are running sums: the point-to-point row gives 113, then 113 + 10 = 123, 123 + 42
  // = 165 and an end of 165 + 15 = 180. pointer_address is the control's value times four, so
  // 0x14000 becomes 0x50000 and 0x100 becomes 0x400. In the last case the leading send with a PIC
  // control takes 4 cycles but yields no event and no pointer, and a lone format end fills
  // paired_end without making the row paired.
  const ReceiveCase cases[] = {
      {"point to point",
       point_receiver,
       {.events = {{113, point_receiver[1], Source},
                   {123, point_receiver[2], Teardown},
                   {165, point_receiver[3], Pointer}},
        .teardown = 123,
        .source = 113,
        .pointer = 165,
        .pointer_address = 0,
        .end = 180}},
      {"multicast pointer placeholder",
       multicast_receiver,
       {.events = {{1, multicast_receiver[1], Source},
                   {11, multicast_receiver[2], Teardown},
                   {55, multicast_receiver[3], Pointer}},
        .teardown = 11,
        .source = 1,
        .pointer = 55,
        .pointer_address = 0x50000,
        .end = 70}},
      {"paired earlier tile",
       paired_earlier,
       {.events = {{1, paired_earlier[1], PairedSource},
                   {11, paired_earlier[2], PairedTeardown},
                   {54, paired_earlier[3], FormatMarker},
                   {56, paired_earlier[4], PairedPointer},
                   {64, paired_earlier[5], FormatMarker}},
        .teardown = 11,
        .source = 1,
        .paired_start = 54,
        .paired_end = 64,
        .pointer = 56,
        .pointer_address = 0,
        .end = 71,
        .paired = true}},
      {"paired partner without mux controls",
       paired_partner,
       {.events = {{54, paired_partner[1], FormatMarker},
                   {56, paired_partner[2], PairedPointer},
                   {64, paired_partner[3], FormatMarker}},
        .paired_start = 54,
        .paired_end = 64,
        .pointer = 56,
        .pointer_address = 0,
        .end = 71,
        .paired = true}},
      {"SENDPICP controls one cycle after issue",
       row({entry, ordinary_sendpicp.first, ordinary_sendpicp.second, xpic(6, teardown), end}),
       {.events = {{1, 0x64000005, Source},
                   {1, 0x60000100, Pointer},
                   {10, xpic(6, teardown), Teardown}},
        .teardown = 10,
        .source = 1,
        .pointer = 1,
        .pointer_address = 0x400,
        .end = 10}},
      {"SENDPICP format start from the first word's bit 27",
       row({entry, paired_sendpicp.first, paired_sendpicp.second, pic(3, 0x10),
            pic(4, pic_format_end), xpic(1, paired_teardown), end}),
       {.events = {{1, 0x64002007, PairedSource},
                   {1, 0x60040002, FormatMarker},
                   {5, pic(3, 0x10), PairedPointer},
                   {9, pic(4, pic_format_end), FormatMarker},
                   {10, xpic(1, paired_teardown), PairedTeardown}},
        .teardown = 10,
        .source = 1,
        .paired_start = 1,
        .paired_end = 9,
        .pointer = 5,
        .pointer_address = 0x40,
        .end = 10,
        .paired = true}},
      {"format end without start stays on an ordinary row",
       row({entry, zelk_exchange::send_with_pic_control_word(4, 0x100), xpic(1, 0),
            pic(2, pic_format_end), xpic(3, teardown), end}),
       {.events = {{5, xpic(1, 0), Source},
                   {7, pic(2, pic_format_end), FormatMarker},
                   {10, xpic(3, teardown), Teardown}},
        .teardown = 10,
        .source = 5,
        .paired_end = 7,
        .end = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind of a pointer depends on the format around it: pic(2, 0) between a format start and
    // end is a PairedPointer, while pic(42, 0) on a row without a format start is a plain Pointer.
    const auto timing = receive_row_timing(c.row);
    ASSERT_TRUE(timing.has_value()) << timing.error().message();
    EXPECT_EQ(describe(*timing), describe(c.timing));
  }
}

TEST(ReceiveRowTiming, RejectsMalformedRows) {
  // A row may hold one source, one teardown, one pointer, one format start and one format end;
  // ordinary and paired teardowns compete for the same place. Controls must also match up: a
  // format start needs an end, a paired source needs a format start, and an ordinary source needs
  // a teardown. A teardown behind the end word counts as missing. Format value 3 is refused, while
  // 1 and 2 are accepted as starts elsewhere.
  const ErrorCase cases[] = {
      {"wrong entry word", row({entry - 1, xpic(1, 0), xpic(1, teardown), end}),
       "receive row entry"},
      {"no end word",
       row({entry, xpic(1, 0), xpic(1, teardown), delay_word(1), delay_word(1), delay_word(1),
            delay_word(1), delay_word(1), delay_word(1)}),
       "receive row return"},
      {"two sources", row({entry, xpic(1, 0), xpic(1, 5), xpic(1, teardown), end}),
       "multiple receive sources"},
      {"ordinary and paired teardown",
       row({entry, xpic(1, 0), xpic(1, teardown), xpic(1, paired_teardown), end}),
       "multiple receive teardowns"},
      {"two pointers", row({entry, xpic(1, 0), pic(1, 0), pic(1, 4), xpic(1, teardown), end}),
       "multiple receive pointers"},
      {"two format starts",
       row({entry, pic(1, pic_format_start(1)), pic(1, pic_format_start(2)), pic(1, pic_format_end),
            end}),
       "multiple paired format starts"},
      {"two format ends",
       row({entry, pic(1, pic_format_start(1)), pic(1, pic_format_end), pic(1, pic_format_end),
            end}),
       "multiple paired format ends"},
      {"format marker value 3", row({entry, pic(1, 0x40003), end}), "paired receive format value"},
      {"format start without end", row({entry, pic(1, pic_format_start(1)), pic(1, 0), end}),
       "incomplete paired receive format"},
      {"paired source without format start", row({entry, xpic(1, 0x2000), pic(1, 0), end}),
       "incomplete paired receive format"},
      {"no teardown", row({entry, xpic(1, 0), pic(1, 0), end}), "incomplete ordinary receive mux"},
      {"teardown after the end word", row({entry, xpic(1, 0), end, xpic(1, teardown)}),
       "incomplete ordinary receive mux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timing = receive_row_timing(c.row);
    ASSERT_FALSE(timing.has_value());
    EXPECT_TRUE(timing.error().is_schedule(c.text)) << timing.error().message();
  }
}

TEST(MulticastPlanPrepare, TimesEveryRowAndKeepsThePlan) {
  // An ordinary and a paired receiver share this plan: prepare does not ask that the kinds of its
  // receivers match.
  const MulticastPlan plan{.receiver_rows = {point_receiver, paired_partner},
                           .sender_row = point_sender};
  const auto prepared = plan.prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->plan, plan);
  // A separate copy is moved from, because plan itself is needed for the comparisons that follow.
  // The call on the moved copy must carry the same plan as the call on the const one.
  MulticastPlan moved = plan;
  const auto from_moved = std::move(moved).prepare();
  ASSERT_TRUE(from_moved.has_value()) << from_moved.error().message();
  EXPECT_EQ(from_moved->plan, plan);
  EXPECT_EQ(describe(prepared->sender), describe(SenderRowTiming{140, 150, 150}));
  ASSERT_EQ(prepared->receivers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Order matters: receivers[i] has to belong to receiver_rows[i] and must equal the timing of
    // that row read by itself.
    const auto alone = receive_row_timing(plan.receiver_rows[i]);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(describe(prepared->receivers[i]), describe(*alone));
  }
}

TEST(MulticastPlanPrepare, ReturnsTheFirstError) {
  // The two bad receivers fail with different errors and stand at positions 1 and 2, behind a good
  // one. With a bad sender the sender's error wins over both; with a good sender the error of
  // receiver 1 wins over the missing entry word of receiver 2.
  const Row two_sources = row({entry, xpic(1, 0), xpic(1, 5), xpic(1, teardown), end});
  const Row no_entry = row({end});
  const ErrorCase cases[] = {
      {"sender before receivers", no_entry, "sender row entry"},
      {"receivers in order", point_sender, "multiple receive sources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MulticastPlan plan{.receiver_rows = {point_receiver, two_sources, no_entry},
                             .sender_row = c.row};
    const auto prepared = plan.prepare();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_TRUE(prepared.error().is_schedule(c.text)) << prepared.error().message();
  }
}

// Cycle and kind of each event, then the end: what placement reads of a receiver row.
std::string event_cycles(const ReceiveRowTiming& t) {
  std::ostringstream out;
  // The kind prints as its number, so the expected strings below depend on the order of
  // ReceiveEventKind: 0 Source, 1 Teardown, 2 PairedSource, 3 PairedTeardown, 4 PairedPointer, 5
  // Pointer, 6 FormatMarker.
  for (const ReceiveEvent& e : t.events) out << e.cycle << ":" << static_cast<int>(e.kind) << " ";
  out << "end " << t.end;
  return out.str();
}

// The rows that the q40 builders make time as the builders promise.
TEST(MulticastPlanPrepare, TimesQ40BuilderRows) {
  const auto& q40 = zelk_exchange::Topology::q40();
  struct Case {
    const char* name;
    std::expected<MulticastPlan, zelk_exchange::ExchangeError> plan;
    SenderRowTiming sender;
    std::vector<std::string> receivers;
  };
  // The builder's receiver row still needs its source, which finalize_point_receiver fills in from
  // the physical id of the sender. An error from either step is handed on in place of a plan.
  const auto point =
      [&](std::uint16_t sender, std::uint16_t receiver,
          std::uint32_t n) -> std::expected<MulticastPlan, zelk_exchange::ExchangeError> {
    const auto rows = q40.point_to_point(sender, receiver, n);
    if (!rows) return std::unexpected(rows.error());
    const auto completed =
        zelk_exchange::finalize_point_receiver(rows->second, q40.physical(sender));
    if (!completed) return std::unexpected(completed.error());
    return MulticastPlan{.receiver_rows = {*completed}, .sender_row = rows->first};
  };
  const std::uint16_t three[] = {1, 2, 3};
  const std::uint16_t pair[] = {2, 3};
  // Both point-to-point sends start at 112 - l: cycle 140 for l = -28 and 0 for l = 112. The
  // receiver's source stays at 113, its teardown follows n cycles later (123 and 114), and its
  // pointer stays at 165. An empty string marks a receiver whose events are not compared, though
  // it still counts towards the number of receivers.
  const Case cases[] = {
      {"point to point, l = -28", point(0, 1, 10), {140, 150, 150}, {"113:0 123:1 165:5 end 180"}},
      // Logical 780 is physical 1440, the latest sender to physical 0 (l = 112).
      {"point to point, l = 112", point(780, 0, 1), {0, 1, 6}, {"113:0 114:1 165:5 end 171"}},
      {"multicast", q40.multicast(0, three, 10, 0), {31, 41, 41}, {"", "1:0 11:1 55:5 end 70", ""}},
      {"paired multicast",
       q40.paired_multicast(0, pair, 10),
       {31, 41, 41},
       {"1:2 11:3 54:6 56:4 64:6 end 71", "54:6 56:4 64:6 end 71"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builder errors are stored in the table and surface here, under the name of their case. The
    // check has to be fatal, since the plan is dereferenced next.
    ASSERT_TRUE(c.plan.has_value()) << c.plan.error().message();
    const auto prepared = c.plan->prepare();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_EQ(describe(prepared->sender), describe(c.sender));
    ASSERT_EQ(prepared->receivers.size(), c.receivers.size());
    for (std::size_t i = 0; i < c.receivers.size(); ++i) {
      if (!c.receivers[i].empty()) {
        EXPECT_EQ(event_cycles(prepared->receivers[i]), c.receivers[i]) << "receiver " << i;
      }
    }
  }
}

}  // namespace

// A row's events are kept in place: seven at most, in order through erase_if.
TEST(RowEvents, KeepsOrderAndEndsTheRunPastSeven) {
  zelk_exchange::RowEvents events;
  // Odd cycles become pointers, so the erase below takes events from between the kept ones, and
  // the survivors must close up without changing order.
  for (std::uint32_t c = 0; c < zelk_exchange::RowEvents::capacity; ++c) {
    events.push_back({c, c, c % 2 == 0 ? Source : Pointer});
  }
  events.erase_if([](const ReceiveEvent& e) { return e.kind == Pointer; });
  std::vector<std::uint32_t> cycles;
  for (const ReceiveEvent& e : events) cycles.push_back(e.cycle);
  EXPECT_EQ(cycles, (std::vector<std::uint32_t>{0, 2, 4, 6}));
  // The other list is built with just four events, so what the erased ones leave behind must not
  // take part in equality.
  EXPECT_EQ(events, (zelk_exchange::RowEvents{
                        {0, 0, Source}, {2, 2, Source}, {4, 4, Source}, {6, 6, Source}}));

  zelk_exchange::RowEvents full;
  for (std::uint32_t c = 0; c < zelk_exchange::RowEvents::capacity; ++c) full.push_back({c, c});
  // The eighth event must end the process rather than be dropped. EXPECT_EXIT runs the statement
  // in a child process, so the test program itself goes on, and matches the message against the
  // child's stderr.
  EXPECT_EXIT(full.push_back({7, 7}), testing::ExitedWithCode(101),
              "a receiver row has at most seven events");
}
