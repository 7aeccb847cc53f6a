/*
 * Pins the bit layout of 32-bit exchange instruction words and the functions that classify, read
 * and rewrite them. Constructors are compared with hand-assembled bits first, because a round trip
 * through the readers alone would miss a mistake made the same way on both sides. Later tests pass
 * rows or lists of words to the patching, retiming and normalizing functions, and a failed patch
 * must leave its row as it was. A SENDPICP takes two words, so code that walks a row has to treat
 * the second as data and not classify it.
 */
#include "zelk_exchange/exchange_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zelk_exchange;

struct KindCase {
  const char* name;
  std::uint32_t word;
  WordKind kind;
  // Zero for the end word, row entries and unknown words, which take no time in a row.
  std::uint32_t cycles;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Words from the constructors are checked against their hand-assembled forms where the layout is
// easy to get wrong; raw words mark the edges of each pattern.
const KindCase kind_cases[] = {
    {"EndWord", end_word, WordKind::End, 0},
    {"RowEntry", row_entry_word, WordKind::RowEntry, 0},
    {"RowEntryOtherOperand", 0x418000FF, WordKind::RowEntry, 0},
    {"ShortestDelay", delay_word(1), WordKind::Delay, 1},
    {"LongestDelay", delay_word(0x80000), WordKind::Delay, 0x80000},
    {"PastLongestDelay", 0x40A80000, WordKind::Unknown, 0},
    {"PicControl", pic_control_word(128, 0x7FFFF), WordKind::PicControl, 128},
    {"XpicPlaceholder", 0x641C0000, WordKind::XpicControl, 113},
    {"LongestXpic", xpic_control_word(4096, 0x3FFF), WordKind::XpicControl, 4096},
    {"InitialSend", initial_send_word(10, 0, 1), WordKind::InitialSend, 10},
    {"InitialSendTop", 0x7FFFFFFF, WordKind::InitialSend, 64},
    {"Continuation4096", continuation_send_word(4096, 1), WordKind::ContinuationSend, 4096},
    {"Continuation65", continuation_send_word(65, 3), WordKind::ContinuationSend, 65},
    {"SendWithPic", send_with_pic_control_word(64, 0x40001), WordKind::SendWithControl, 64},
    {"SendWithXpic", send_with_xpic_control_word(7, 0x2640), WordKind::SendWithControl, 7},
    {"SendpicpFirst", sendpicp_words(5, 9, 1, 0, 0).first, WordKind::Sendpicp, 5},
    {"LowestSendpicp", 0xF0000000, WordKind::Sendpicp, 1},
    {"Unknown", 0x80000000, WordKind::Unknown, 0},
    {"Zero", 0, WordKind::Unknown, 0},
};

class WordKindTest : public ::testing::TestWithParam<KindCase> {};

// Cycle fields hold the count minus one, which sets the edges in the table: the longest delay,
// 0x80000, is stored as 0x7FFFF, and one more carries into bit 19, giving 0x40A80000, which no
// longer matches the delay pattern. Likewise 0xF0000000 has a zero count field and lasts 1 cycle.
TEST_P(WordKindTest, ClassifiesAndCountsCycles) {
  EXPECT_EQ(word_kind(GetParam().word), GetParam().kind);
  EXPECT_EQ(word_cycles(GetParam().word), GetParam().cycles);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, WordKindTest, ::testing::ValuesIn(kind_cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ExchangeWords, ConstructorsMatchTheHandAssembledForms) {
  EXPECT_EQ(delay_word(10), 0x40A00009u);
  // 113 cycles are stored as 112 from bit 14 up: 112 << 14 is 0x1C0000.
  EXPECT_EQ(xpic_control_word(113, 0), 0x641C0000u);
  EXPECT_EQ(xpic_control_word(1, xpic_teardown), 0x64000640u);
  // A PIC delay sits from bit 19 up, above a 19-bit value, so 44 cycles are stored as 43 << 19.
  EXPECT_EQ(pic_control_word(44, 0x14000), 0x60014000u | 43u << 19);
  // Every field is at its maximum, so a shift that is off by one would show: items minus one from
  // bit 21, the 18-bit address from bit 3 and the control in the low three bits.
  EXPECT_EQ(initial_send_word(64, 0x3FFFF, 7), 0x78000000u | 63u << 21 | 0x3FFFFu << 3 | 7u);
  // n − 1 = 4095 splits into 63 in bits 26..21 and 63 in bits 19..14; 64 into 0 and 1.
  EXPECT_EQ(continuation_send_word(4096, 0), 0x70000000u | 63u << 21 | 63u << 14);
  EXPECT_EQ(continuation_send_word(65, 0), 0x70000000u | 1u << 14);
  // The XPIC value 0x2005 is split: its bit 13 moves to bit 18 of the word and the low part, 5,
  // stays in place.
  EXPECT_EQ(send_with_xpic_control_word(1, 0x2005), 0x70100000u | 1u << 18 | 5u);
  // Bit 19 says that the carried value is for PIC. Bit 18 is then simply bit 18 of that value,
  // 0x40005.
  EXPECT_EQ(send_with_pic_control_word(1, 0x40005), 0x70100000u | 1u << 19 | 1u << 18 | 5u);
  // The 19-bit PIC value is spread over both words: its bit 18 goes to bit 27 of the first, its
  // low 18 bits to the bottom of the second. The XPIC value fills the second word's top 14 bits.
  EXPECT_EQ(sendpicp_words(2, 3, 1, 0x40001, 0x2640),
            (SendpicpWords{0xF0000000u | 1u << 27 | 1u << 21 | 3u << 3 | 1u, 0x2640u << 18 | 1u}));
  // Just the delay field changes: 112 becomes 1, which is 0x4000 after the shift, and the value 5
  // stays.
  EXPECT_EQ(retimed_control_word(0x641C0005, 2), 0x64004005u);
  EXPECT_EQ(retimed_control_word(pic_control_word(5, 0x40002), 128),
            pic_control_word(128, 0x40002));
}

TEST(ExchangeWords, ReadersRecoverEveryField) {
  const std::uint32_t pic = pic_control_word(77, 0x4ABCD);
  EXPECT_EQ(pic_delay(pic), 77u);
  EXPECT_EQ(pic_value(pic), 0x4ABCDu);
  const std::uint32_t xpic = xpic_control_word(3000, 0x2123);
  EXPECT_EQ(xpic_delay(xpic), 3000u);
  EXPECT_EQ(xpic_value(xpic), 0x2123u);
  // Bit 13 marks a paired XPIC value, and 0x2123 has it set.
  EXPECT_TRUE(is_paired_xpic(xpic_value(xpic)));
  EXPECT_FALSE(is_xpic_teardown(xpic_value(xpic)));
  EXPECT_TRUE(is_xpic_teardown(paired_xpic_teardown));

  const std::uint32_t initial = initial_send_word(33, 0x2A5A5, 6);
  EXPECT_EQ(send_items(initial), 33u);
  EXPECT_EQ(send_address_field(initial), 0x2A5A5u);
  EXPECT_EQ(send_control(initial), 6u);
  // Control 6 is binary 110. Its bit of weight 4 marks the send as paired, and the lower two bits
  // are the direction.
  EXPECT_TRUE(is_paired_send(initial));
  EXPECT_EQ(continuation_items(continuation_send_word(1000, 2)), 1000u);
  EXPECT_EQ(send_control(continuation_send_word(1000, 2)), 2u);

  // A send carrying an XPIC value takes bit 13 of the value from bit 18 of the word.
  const std::uint32_t with_xpic = send_with_xpic_control_word(9, paired_xpic_teardown);
  EXPECT_FALSE(carries_pic_control(with_xpic));
  EXPECT_EQ(carried_control_value(with_xpic), paired_xpic_teardown);
  const std::uint32_t with_pic = send_with_pic_control_word(9, pic_format_start(2));
  EXPECT_TRUE(carries_pic_control(with_pic));
  EXPECT_EQ(carried_control_value(with_pic), 0x40002u);

  // All fields are full, so a reader with too narrow a mask would lose bits here.
  const auto pair = sendpicp_words(64, 0x3FFFF, 3, 0x7FFFF, 0x3FFF);
  EXPECT_EQ(send_items(pair.first), 64u);
  EXPECT_EQ(send_address_field(pair.first), 0x3FFFFu);
  EXPECT_EQ(send_control(pair.first), 3u);
  // Needs both words, since the top bit of the PIC value is kept in the first.
  EXPECT_EQ(sendpicp_pic_value(pair.first, pair.second), 0x7FFFFu);
  EXPECT_EQ(sendpicp_xpic_value(pair.second), 0x3FFFu);
  // Pointers count 4-byte words and bit 18 is not part of them: 0x10 times 4 is 0x40.
  EXPECT_EQ(pic_pointer_address(0x40010), 0x40u);
}

TEST(ExchangeWordsDeathTest, OutOfRangeConstructorArgumentsAreBugs) {
  // A volatile read cannot be folded at compile time, so the bad arguments reach the checks at run
  // time. EXPECT_EXIT runs each call in a child process and matches both its exit code and its
  // error output.
  volatile std::uint32_t zero = 0;
  EXPECT_EXIT((void)delay_word(zero), testing::ExitedWithCode(101), "delay cycles out of range");
  // 129 is one past the longest PIC delay, as 4097 below is one past the largest continuation.
  EXPECT_EXIT((void)pic_control_word(129 + zero, 0), testing::ExitedWithCode(101),
              "PIC delay out of range");
  EXPECT_EXIT((void)continuation_send_word(4097 + zero, 0), testing::ExitedWithCode(101),
              "continuation send size out of range");
}

// A sender row: entry, delay, initial send, two continuations, a send with one control, a
// control-only SENDPICP (paired bit set, direction bits clear) and the end.
Row mixed_sender_row() {
  // Control 4 leaves the direction bits at zero, so this pair must not count as a send to be
  // re-marked.
  const auto control_only = sendpicp_words(4, 0, 4, 0, 0x640);
  return {row_entry_word,
          delay_word(3),
          initial_send_word(64, 0, 1),
          continuation_send_word(4096, 1),
          continuation_send_word(20, 1),
          send_with_xpic_control_word(2, 5),
          control_only.first,
          control_only.second,
          end_word};
}

TEST(SetSenderControl, MarksEverySendThatCarriesADirection) {
  Row row = mixed_sender_row();
  ASSERT_TRUE(set_sender_control(row, 7).has_value());
  Row expected = mixed_sender_row();
  // Indices 2 to 4 are the initial send and the two continuations. The word at index 5 ends in its
  // XPIC value 5, so writing control 7 into its low bits would corrupt that value, and the
  // SENDPICP at 6 has no direction to replace.
  for (std::size_t i = 2; i <= 4; ++i) expected[i] = (expected[i] & ~7u) | 7u;
  EXPECT_EQ(row, expected);
}

// Accepted controls run from 1 to 7: zero would mean no send, and 8 does not fit in three bits.
TEST(SetSenderControl, FailuresLeaveTheRowUnchanged) {
  struct Case {
    const char* name;
    Row row;
    std::uint8_t control;
    const char* text;
  };
  // Items do leave in this row, but no word carries a direction: the first send holds a PIC value
  // instead of a control, and the SENDPICP has control 0.
  const Row no_send = {row_entry_word,
                       delay_word(5),
                       send_with_pic_control_word(3, 1),
                       sendpicp_words(1, 0, 0, 0, 0).first,
                       0,
                       end_word};
  const Case cases[] = {
      {"ZeroControl", mixed_sender_row(), 0, "send control"},
      {"ControlEight", mixed_sender_row(), 8, "send control"},
      {"NoSend", no_send, 3, "sender payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    const auto r = set_sender_control(row, c.control);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_schedule(c.text));
    EXPECT_EQ(row, c.row);
  }
}

// The paired bit of the control picks the unit: 8 bytes if set, otherwise 4. The address must be a
// multiple of the unit, and the quotient must fit in 18 bits. So 0x100000 fails for words, as
// 0x40000 is too large, but fits for pairs as 0x20000.
TEST(PatchSenderAddress, WritesTheAddressInItemsOfTheSendUnit) {
  struct Case {
    const char* name;
    std::uint32_t control;
    std::uint32_t address;
    bool ok;
    // Expected address field in units, not bytes; not read when the case fails.
    std::uint32_t field;
  };
  const Case cases[] = {
      {"Words", 3, 0x10, true, 4},
      {"PairedMisaligned", 7, 0x14, false, 0},
      {"WordsMisaligned", 1, 0x2, false, 0},
      {"WordsTooFar", 3, 0x100000, false, 0},
      {"PairedFits", 7, 0x100000, true, 0x20000},
      {"HighestWord", 1, 0xFFFFC, true, 0x3FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second initial send checks that patching stops after the first one.
    const Row before = {row_entry_word, initial_send_word(64, 0, c.control),
                        continuation_send_word(10, c.control), initial_send_word(1, 0, c.control),
                        end_word};
    Row row = before;
    const auto r = patch_sender_address(row, c.address);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      // The error reports the byte address as passed in, not the scaled field.
      EXPECT_EQ(r.error(), ExchangeError::address(c.address));
      EXPECT_EQ(row, before);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    Row expected = before;
    expected[1] = initial_send_word(64, c.field, c.control);  // only the first initial send
    EXPECT_EQ(row, expected);
  }
}

TEST(PatchSenderAddress, RowWithoutInitialSendFails) {
  // Continuations have no address field, so even address 0, which is aligned and in range, has
  // nowhere to go.
  Row row = {row_entry_word, continuation_send_word(3, 1), end_word};
  const auto r = patch_sender_address(row, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ExchangeError::address(0));
}

struct PatchCase {
  const char* name;
  Row row;
  std::uint32_t address;
  std::optional<Row> patched;  // absent: fails with `error`
  // The default lets successful cases leave this out; the test reads it only when `patched` is
  // absent.
  ExchangeError error = ExchangeError::address(0);
};
void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.name; }

// A receive pointer is the byte address divided by 4, written to the low 18 bits while the rest of
// the word stays. For 0x1000 that is 0x400, so 0x61614000 becomes 0x61600400. Bit 18 tells a
// format marker from a pointer, which is why 0x60040001 is passed over.
const PatchCase patch_cases[] = {
    // The PIC pointer placeholder of a multicast receiver row keeps its delay field.
    {"PicPointer",
     {row_entry_word, 0x64000640, 0x61614000, 0x40A00004, end_word},
     0x1000,
     Row{row_entry_word, 0x64000640, 0x61600400, 0x40A00004, end_word}},
    {"LargestPointer",
     {row_entry_word, 0x60014000, end_word},
     0xFFFFC,
     Row{row_entry_word, 0x6003FFFF, end_word}},
    {"TooLarge",
     {row_entry_word, 0x60014000, end_word},
     0x100000,
     std::nullopt,
     ExchangeError::address(0x100000)},
    {"Misaligned",
     {row_entry_word, 0x60014000, end_word},
     0x1002,
     std::nullopt,
     ExchangeError::address(0x1002)},
    // A SENDPICP without the paired-format bit carries the pointer in its second word.
    {"SendpicpPointer",
     {row_entry_word, 0x40A00001, 0xF0200000, 0x0C812345, end_word},
     0x40,
     Row{row_entry_word, 0x40A00001, 0xF0200000, 0x0C800010, end_word}},
    // A SENDPICP with the paired-format bit is skipped with its second word, even when that word
    // looks like a PIC pointer.
    {"PairedSendpicpSkipped",
     {row_entry_word, 0xF8000000, 0x60000000, 0x60014000, end_word},
     0x40,
     Row{row_entry_word, 0xF8000000, 0x60000000, 0x60000010, end_word}},
    {"SendpicpInLastWord",
     {row_entry_word, 0x40A00001, 0x40A00001, 0x40A00001, 0x40A00001, 0x40A00001, 0x40A00001,
      0x40A00001, 0xF0000000},
     0x40,
     std::nullopt,
     ExchangeError::schedule("truncated SENDPICP payload")},
    // A paired-format marker is not a receive pointer.
    {"NoPointer",
     {row_entry_word, 0x64000640, 0x60040001, end_word},
     0x40,
     std::nullopt,
     ExchangeError::address(0x40)},
};

class PatchReceiverAddressTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchReceiverAddressTest, WritesTheFirstPointerOrFailsUnchanged) {
  const PatchCase& c = GetParam();
  // Patching works in place, so a copy is used and the case's own row stays available for the
  // comparison after a failure.
  Row row = c.row;
  auto patched = patch_receiver_address(row, c.address);
  if (c.patched) {
    ASSERT_TRUE(patched.has_value()) << patched.error().message();
    EXPECT_EQ(row, *c.patched);
  } else {
    ASSERT_FALSE(patched.has_value());
    EXPECT_EQ(patched.error(), c.error);
    EXPECT_EQ(row, c.row);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PatchReceiverAddressTest, ::testing::ValuesIn(patch_cases),
                         [](const auto& c) { return std::string(c.param.name); });

// The distance from cursor to cycle goes into the control's own delay field up to its limit, 128
// for PIC and 4096 for XPIC, and the remainder is returned as a separate delay. A PIC control 300
// cycles away gives 128 in the word and 172 before it.
TEST(RetimeControl, TheDelayFieldTakesWhatItReachesAndDelaysTheRest) {
  struct Case {
    const char* name;
    std::uint32_t control;
    std::uint32_t cursor;
    std::uint32_t cycle;
    RetimedControl retimed;
  };
  // The delay already in the control is ignored: NextCycle passes 9 and gets 1, the distance from
  // 7 to 8.
  const Case cases[] = {
      {"NextCycle", pic_control_word(9, 0x40), 7, 8, {0, pic_control_word(1, 0x40)}},
      {"PicReach", pic_control_word(1, 0x40), 0, 128, {0, pic_control_word(128, 0x40)}},
      {"PicBeyondReach", pic_control_word(1, 0x40), 0, 300, {172, pic_control_word(128, 0x40)}},
      {"XpicReach", xpic_control_word(1, 5), 10, 4106, {0, xpic_control_word(4096, 5)}},
      {"XpicBeyondReach", xpic_control_word(1, 5), 10, 4107, {1, xpic_control_word(4096, 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = retime_control(c.control, c.cursor, c.cycle);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.retimed);
  }
  // A cycle before the cursor is an ordering error. One equal to it has its own error, because a
  // control takes at least one cycle to issue.
  EXPECT_TRUE(
      retime_control(pic_control_word(1, 0), 5, 4).error().is_schedule("receive event order"));
  EXPECT_TRUE(retime_control(pic_control_word(1, 0), 5, 5)
                  .error()
                  .is_schedule("receive control issue interval"));
  // A delay word has no control value to retime, so it is refused.
  EXPECT_TRUE(retime_control(delay_word(3), 0, 5).error().is_schedule("receive timed event"));
}

// The result keeps what does not depend on placement, so two programs that differ only in
// addresses normalize to the same words.
TEST(NormalizedExchangeAddressWords, ClearsAddressesAndPointersOnly) {
  // These three pairs separate the two decisions made for a SENDPICP. A nonzero control means the
  // address field is cleared; with control 0 the field 0x123 stays. The PIC value is cleared if it
  // is a pointer, whatever the control, but kept if it is a format marker.
  const auto addressed = sendpicp_words(8, 0x123, 1, 0x0ABCD, 0x0042);
  const auto marker = sendpicp_words(8, 0x123, 1, pic_format_start(1), 0x0042);
  const auto control_only = sendpicp_words(8, 0x123, 0, 0x0ABCD, 0x0042);
  // The XPIC and delay words reuse 0x1234, the address of the initial send, to show that clearing
  // goes by word kind and not by the bits found.
  const std::vector<std::uint32_t> words = {
      row_entry_word,
      initial_send_word(10, 0x1234, 3),
      continuation_send_word(10, 3),
      pic_control_word(5, 0x3ABCD),
      pic_control_word(5, pic_format_start(2)),
      xpic_control_word(5, 0x1234),
      delay_word(0x1234),
      send_with_pic_control_word(3, 0x3ABCD),
      send_with_pic_control_word(3, pic_format_start(1)),
      send_with_xpic_control_word(3, 0x1234),
      addressed.first,
      addressed.second,
      marker.first,
      marker.second,
      control_only.first,
      control_only.second,
      end_word,
  };
  const std::vector<std::uint32_t> expected = {
      row_entry_word,
      initial_send_word(10, 0, 3),
      continuation_send_word(10, 3),
      pic_control_word(5, 0),
      pic_control_word(5, pic_format_start(2)),
      xpic_control_word(5, 0x1234),
      delay_word(0x1234),
      send_with_pic_control_word(3, 0),
      send_with_pic_control_word(3, pic_format_start(1)),
      send_with_xpic_control_word(3, 0x1234),
      sendpicp_words(8, 0, 1, 0, 0x0042).first,
      sendpicp_words(8, 0, 1, 0, 0x0042).second,
      sendpicp_words(8, 0, 1, pic_format_start(1), 0x0042).first,
      marker.second,
      control_only.first,
      sendpicp_words(8, 0x123, 0, 0, 0x0042).second,
      end_word,
  };
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
}

TEST(NormalizedExchangeAddressWords, EdgesOfTheList) {
  EXPECT_TRUE(normalized_exchange_address_words({}).empty());
  // A trailing SENDPICP first word is cleared without reading past the list.
  const std::vector<std::uint32_t> tail = {end_word, sendpicp_words(1, 0x55, 2, 0, 0).first};
  // Control 2 makes this a real send, so its address 0x55 is cleared even though the pair is
  // incomplete.
  const std::vector<std::uint32_t> expected = {end_word, sendpicp_words(1, 0, 2, 0, 0).first};
  EXPECT_EQ(normalized_exchange_address_words(std::span(tail).first(2)), expected);
}

}  // namespace
