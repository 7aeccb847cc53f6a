/*
 * Checks how the timing of a receiver row, placed at an offset, becomes a window of absolute
 * cycles. Helpers build row timings by hand; scheduled_receive_window then shifts the events by
 * the offset, derives the ends of source and data from the number of items, and looks at the
 * previous stream, if one is given, to decide which controls can be left out. The cases cover
 * ordinary and paired rows, continued streams, and the errors for missing timings, overflow and
 * colliding controls.
 */
#include "zelk_exchange/scheduled_receive_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zelk_exchange/topology.h"

namespace {

using zelk_exchange::ReceiveEvent;
using zelk_exchange::ReceiveRowTiming;
using zelk_exchange::ReceiveStreamState;
using zelk_exchange::RowEvents;
using zelk_exchange::scheduled_receive_window;
using zelk_exchange::ScheduledReceiverWindow;
using enum zelk_exchange::ReceiveEventKind;

// Control words as the row builders make them; only their values matter here.
constexpr std::uint32_t xpic_source_0 = 0x641C0000;
constexpr std::uint32_t xpic_teardown = 0x64000640;
constexpr std::uint32_t pic_pointer_0 = 0x60000000;
constexpr std::uint32_t paired_source = 0x64002000;
constexpr std::uint32_t paired_teardown = 0x64002640;
constexpr std::uint32_t format_start_1 = 0x60040001;
constexpr std::uint32_t format_start_2 = 0x60040002;
constexpr std::uint32_t format_end = 0x60040000;

// The timing of an ordinary receiver row with its source, pointer and teardown cycles.
ReceiveRowTiming ordinary_row(std::uint32_t source, std::uint32_t pointer, std::uint32_t teardown,
                              std::uint32_t end, std::uint32_t pointer_address = 0) {
  ReceiveRowTiming t;
  t.events = {{source, xpic_source_0, Source},
              {teardown, xpic_teardown, Teardown},
              {pointer, pic_pointer_0, Pointer}};
  // Keeps the list in cycle order: with a pointer at 175 and a teardown at 223 the pointer moves
  // to the middle, while 165 and 123 are already in order.
  if (pointer < teardown) std::swap(t.events[1], t.events[2]);
  // The fields repeat cycles that the events hold as well. scheduled_receive_window uses both, so
  // a change to one normally needs the same change to the other.
  t.source = source;
  t.teardown = teardown;
  t.pointer = pointer;
  t.pointer_address = pointer_address;
  t.end = end;
  return t;
}

// q40 point-to-point from logical 0 to 1, 10 items: receiver row 0.
ReceiveRowTiming point_to_point_10() { return ordinary_row(113, 165, 123, 180); }

// The paired rows of paired_multicast(0, [2, 3], 10) on q40: tile 2 is the earlier tile of its
// pair and selects the paired source; tile 3 has only the format and the pointer.
ReceiveRowTiming paired_earlier_tile() {
  ReceiveRowTiming t;
  t.events = {{1, paired_source, PairedSource},
              {11, paired_teardown, PairedTeardown},
              {54, format_start_1, FormatMarker},
              {56, pic_pointer_0, PairedPointer},
              {64, format_end, FormatMarker}};
  t.source = 1;
  t.teardown = 11;
  t.paired_start = 54;
  t.paired_end = 64;
  t.pointer = 56;
  t.pointer_address = 0;
  t.end = 71;
  t.paired = true;
  return t;
}
// The argument changes the word of the first marker and leaves its cycle at 54, so a case can vary
// the direction class alone. source and teardown stay empty, as this tile has no mux controls.
ReceiveRowTiming paired_later_tile(std::uint32_t format_start = format_start_1) {
  ReceiveRowTiming t;
  t.events = {{54, format_start, FormatMarker},
              {56, pic_pointer_0, PairedPointer},
              {64, format_end, FormatMarker}};
  t.paired_start = 54;
  t.paired_end = 64;
  t.pointer = 56;
  t.pointer_address = 0;
  t.end = 71;
  t.paired = true;
  return t;
}

TEST(ScheduledReceiveWindow, PointToPointRowAtOffset) {
  auto w = scheduled_receive_window(point_to_point_10(), 1000, 10, std::nullopt);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The row's cycles move by 1000, so 113 becomes 1113 and the row's end of 180 becomes 1180. The
  // 10 items then give 1113 + 10 = 1123 for the source and 1165 + 10 = 1175 for the data.
  const ScheduledReceiverWindow expected{
      .events = {{1113, xpic_source_0, Source},
                 {1123, xpic_teardown, Teardown},
                 {1165, pic_pointer_0, Pointer}},
      .pointer_address = 0,
      .source_start = 1113,
      .source_end = 1123,
      .window_start = 1165,
      .data_end = 1175,
      .window_end = 1180,
      .continuation = false,
  };
  EXPECT_EQ(*w, expected);
}

// The same windows from the rows that the q40 point-to-point builder makes.
TEST(ScheduledReceiveWindow, PointToPointRowsOfTheTopology) {
  const zelk_exchange::Topology& q40 = zelk_exchange::Topology::q40();
  const auto table = q40.table();
  // The position of physical id 320 in the table is the logical id, which is what the builder
  // takes.
  const auto row_5 =
      static_cast<std::uint16_t>(std::find(table.begin(), table.end(), 320) - table.begin());
  struct Case {
    std::uint16_t receiver;
    std::uint32_t items;
    std::uint32_t offset;
    std::vector<std::uint32_t> cycles;  // source, teardown, pointer, data end, window end
  };
  // The second receiver's pointer comes 2 * 5 = 10 cycles later than the first one's 165. Its 100
  // items keep the source busy until 113 + 100 = 213, past the pointer at 175, so here the
  // teardown follows the pointer.
  const Case cases[] = {
      {1, 10, 1000, {1113, 1123, 1165, 1175, 1180}},
      {row_5, 100, 0, {113, 213, 175, 275, 280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    auto rows = q40.point_to_point(0, c.receiver, c.items);
    ASSERT_TRUE(rows.has_value());
    auto row = zelk_exchange::finalize_point_receiver(rows->second, 0);
    ASSERT_TRUE(row.has_value());
    auto timing = zelk_exchange::receive_row_timing(*row);
    ASSERT_TRUE(timing.has_value());
    auto w = scheduled_receive_window(*timing, c.offset, c.items, std::nullopt);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    const auto cycle_of = [&](zelk_exchange::ReceiveEventKind kind) {
      // The window must hold an event of the kind asked for, since the result is dereferenced.
      // Passing no previous stream keeps the pointer in.
      return std::find_if(w->events.begin(), w->events.end(),
                          [&](const ReceiveEvent& e) { return e.kind == kind; })
          ->cycle;
    };
    const std::vector<std::uint32_t> cycles = {cycle_of(Source), cycle_of(Teardown),
                                               cycle_of(Pointer), w->data_end, w->window_end};
    EXPECT_EQ(cycles, c.cycles);
    EXPECT_EQ(w->window_start, cycle_of(Pointer));
    EXPECT_EQ(w->pointer_address, 0u);
  }
}

TEST(ScheduledReceiveWindow, TeardownMovesToSourceEnd) {
  // 100 items to physical id 320 (row 5): pointer at 2 * 5 + 165, teardown at 2 * 5 + 213.
  auto w = scheduled_receive_window(ordinary_row(113, 175, 223, 280), 0, 100, std::nullopt);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The teardown is computed from the item count and not copied from the row: 113 + 100 = 213
  // replaces the row's 223. It still comes after the pointer, so the order holds.
  const RowEvents events = {
      {113, xpic_source_0, Source}, {175, pic_pointer_0, Pointer}, {213, xpic_teardown, Teardown}};
  EXPECT_EQ(w->events, events);
  EXPECT_EQ(w->source_end, 213u);
  EXPECT_EQ(w->window_start, 175u);
  EXPECT_EQ(w->data_end, 275u);
  EXPECT_EQ(w->window_end, 280u);
}

TEST(ScheduledReceiveWindow, OrdinaryContinuationDropsOnlyAMatchingPointer) {
  ReceiveStreamState at_0x40;
  at_0x40.next_address = 0x40;
  at_0x40.source_end = 10;
  at_0x40.data_end = 20;
  ReceiveStreamState paired_at_0x40 = at_0x40;
  paired_at_0x40.paired = true;
  struct Case {
    const char* name;
    std::optional<ReceiveStreamState> stream;
    ReceiveRowTiming row;
    bool keeps_pointer;
  };
  ReceiveRowTiming paired_row = paired_later_tile();
  paired_row.pointer_address = 0x40;
  // The pointer is dropped when there is a previous stream, neither side is paired, and
  // next_address equals the row's pointer address. Each of the last four cases breaks one of these
  // conditions.
  const Case cases[] = {
      {"SameAddress", at_0x40, ordinary_row(113, 165, 123, 180, 0x40), false},
      {"OtherAddress", at_0x40, ordinary_row(113, 165, 123, 180, 0x44), true},
      {"PairedStream", paired_at_0x40, ordinary_row(113, 165, 123, 180, 0x40), true},
      {"PairedRow", at_0x40, paired_row, true},
      {"NoStream", std::nullopt, ordinary_row(113, 165, 123, 180, 0x40), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = scheduled_receive_window(c.row, 0, 10, c.stream);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    const bool has_pointer = std::any_of(w->events.begin(), w->events.end(), [](const auto& e) {
      return e.kind == Pointer || e.kind == PairedPointer;
    });
    EXPECT_EQ(has_pointer, c.keeps_pointer);
    // The window starts at the pointer's cycle even when the control itself is dropped: 165 for
    // ordinary rows and 165 - 109 = 56 for the paired one.
    EXPECT_EQ(w->window_start, 165u - (c.row.paired ? 109u : 0u));
    // Dropping an ordinary pointer does not set this flag; a continued paired format does, as the
    // paired continuation case shows.
    EXPECT_FALSE(w->continuation);
  }
}

TEST(ScheduledReceiveWindow, PairedRows) {
  auto earlier = scheduled_receive_window(paired_earlier_tile(), 100, 10, std::nullopt);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message();
  EXPECT_EQ(earlier->source_start, 101u);
  // 101 + 10 agrees with the row's own teardown at 100 + 11.
  EXPECT_EQ(earlier->source_end, 111u);
  EXPECT_EQ(earlier->events.size(), 5u);
  // The later tile of the pair has no source control: its stream starts with the format.
  auto later = scheduled_receive_window(paired_later_tile(), 100, 10, std::nullopt);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  // The format start stands in for the missing source, 100 + 54 = 154, and the 10 items end it at
  // 164. The data is counted from the pointer instead, from 156 to 166.
  EXPECT_EQ(later->source_start, 154u);
  EXPECT_EQ(later->source_end, 164u);
  EXPECT_EQ(later->window_start, 156u);
  EXPECT_EQ(later->data_end, 166u);
  EXPECT_EQ(later->window_end, 171u);
}

TEST(ScheduledReceiveWindow, PairedContinuationNeedsSameClassAndCycle) {
  // The previous paired stream's format (direction class 1) ended at 154, the new row's start.
  ReceiveStreamState previous;
  // format_start holds a direction class while format_end holds a cycle, in spite of the matching
  // names.
  previous.format_start = 1;
  previous.format_end = 154;
  previous.source_end = 150;
  previous.data_end = 152;
  previous.paired = true;
  struct Case {
    const char* name;
    ReceiveRowTiming row;
    std::uint32_t offset;
    bool continuation;
  };
  // At offset 100 the new format starts at 100 + 54 = 154, exactly where the previous one ended.
  // At offset 101 it starts at 155, and this gap of one cycle is enough to prevent a continuation.
  const Case cases[] = {
      {"Continues", paired_later_tile(), 100, true},
      {"OtherClass", paired_later_tile(format_start_2), 100, false},
      {"OtherCycle", paired_later_tile(), 101, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = scheduled_receive_window(c.row, c.offset, 10, previous);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->continuation, c.continuation);
    // A continued format loses its start marker at 154 but keeps its pointer, the reverse of an
    // ordinary stream, where the pointer is what goes.
    const RowEvents continued = {{156, pic_pointer_0, PairedPointer},
                                 {164, format_end, FormatMarker}};
    if (c.continuation) {
      EXPECT_EQ(w->events, continued);
    } else {
      EXPECT_EQ(w->events.size(), 3u);
    }
  }
}

TEST(ScheduledReceiveWindow, Failures) {
  struct Case {
    const char* name;
    ReceiveRowTiming row;
    std::uint32_t offset;
    std::uint32_t work;
    std::string_view text;
  };
  ReceiveRowTiming no_source = point_to_point_10();
  // Just the field is cleared and the Source event stays in the list, so the error shows that the
  // timing is taken from the field. The same holds for the pointer below.
  no_source.source.reset();
  ReceiveRowTiming no_pointer = point_to_point_10();
  no_pointer.pointer.reset();
  // 0xFFFFFF00 + 0x100 is one past the largest 32-bit cycle, so the first case wraps on its
  // source. In DataEndOverflow the source ends at 10 + 0xFFFFFF00 = 0xFFFFFF0A, which still fits,
  // so the failure comes from the pointer at 0x100.
  const Case cases[] = {
      {"OffsetOverflow", ordinary_row(0x100, 0x101, 0x102, 0x103), 0xFFFFFF00, 1,
       "receive offset overflow"},
      {"NoSource", no_source, 0, 10, "receive source timing"},
      {"SourceEndOverflow", point_to_point_10(), 0, 0xFFFFFFF0, "receive source timing overflow"},
      {"NoPointer", no_pointer, 0, 10, "receive pointer event"},
      {"DataEndOverflow", ordinary_row(10, 0x100, 11, 0x100), 0, 0xFFFFFF00,
       "receive payload timing overflow"},
      // With no items the teardown moves onto the source cycle: two XPIC controls at once.
      {"TeardownOnSource", point_to_point_10(), 0, 0, "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = scheduled_receive_window(c.row, c.offset, c.work, std::nullopt);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is_schedule(c.text)) << w.error().message();
  }
  // A pointer at the source cycle is the one accepted pair.
  auto pair = scheduled_receive_window(ordinary_row(113, 113, 123, 180), 0, 10, std::nullopt);
  EXPECT_TRUE(pair.has_value());
}

}  // namespace
