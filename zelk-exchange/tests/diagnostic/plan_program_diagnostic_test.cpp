/*
 * Feeds hand-built instruction words to the plan-program decoder and checks the instructions it
 * lists, with their cycles, addresses and word counts. A decoding runs from cycle 0 and each
 * instruction starts where the one before it ended, so the total is the end of the last.
 * Single-word kinds go through a parameterized table, while whole rows, failures and reuse of a
 * result object have tests of their own. Expected values are literal numbers, except in the reuse
 * test, which compares against a fresh decoding.
 */
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zelk_exchange::diagnostic::DecodedControl;
using zelk_exchange::diagnostic::DecodedDelay;
using zelk_exchange::diagnostic::DecodedInstructionKind;
using zelk_exchange::diagnostic::DecodedPlanInstruction;
using zelk_exchange::diagnostic::DecodedReturn;
using zelk_exchange::diagnostic::DecodedRowEntry;
using zelk_exchange::diagnostic::DecodedSend;
using zelk_exchange::diagnostic::DecodedUnknown;
using zelk_exchange::diagnostic::diagnose_plan_program;
using zelk_exchange::diagnostic::IncomingControl;
using zelk_exchange::diagnostic::IncomingControlStream;
using zelk_exchange::diagnostic::SendEncoding;

constexpr auto pic = IncomingControlStream::Pic;
constexpr auto xpic = IncomingControlStream::Xpic;

// An empty program is a success with zero totals, not an error.
TEST(PlanProgramDiagnostic, EmptyListHasNoInstructions) {
  auto d = diagnose_plan_program({});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->instructions.empty());
  EXPECT_EQ(d->cycles, 0u);
  EXPECT_EQ(d->words, 0u);
}

TEST(PlanProgramDiagnostic, RowWithBaseGetsCyclesAndAddresses) {
  // The delay word carries 9 in its low bits and costs 10 cycles, one more than the field. Row
  // entry and return cost none, so the return both starts and ends at cycle 10.
  const std::vector<std::uint32_t> row = {0x41800003, 0x40A00009, 0x43A00000};
  auto d = diagnose_plan_program(row, 0x1000);
  ASSERT_TRUE(d.has_value());
  // Each entry gives kind, address, word index, start and end. Addresses grow by 4 bytes a word
  // from the base 0x1000.
  const std::vector<DecodedPlanInstruction> expected = {
      {DecodedRowEntry{3}, 0x1000, 0, 0, 0},
      {DecodedDelay{}, 0x1004, 1, 0, 10},
      {DecodedReturn{}, 0x1008, 2, 10, 10},
  };
  EXPECT_EQ(d->instructions, expected);
  EXPECT_EQ(d->cycles, 10u);
  EXPECT_EQ(d->words, 3u);

  // With no base the address stays empty; it does not fall back to an offset from zero.
  auto without_base = diagnose_plan_program(row);
  ASSERT_TRUE(without_base.has_value());
  EXPECT_FALSE(without_base->instructions[0].address.has_value());
}

// The words of one case must form exactly one instruction, since the test expects a single entry
// whose word count is the size of the list. A kind with a payload word therefore lists two words.
struct WordCase {
  const char* name;
  std::vector<std::uint32_t> words;
  DecodedInstructionKind kind;
  std::uint32_t cycles;
};

// One instruction per case; the cycles are its cost from cycle 0.
const WordCase word_cases[] = {
    {"LongestDelay", {0x40A7FFFF}, DecodedDelay{}, 0x80000},
    {"XpicControl", {0x641C0640}, DecodedControl{{xpic, 0x640}}, 113},
    {"PicControlKeepsBit18", {0x607C0001}, DecodedControl{{pic, 0x40001}}, 16},
    {"InitialSend",
     {0x79200000 | 4 << 3 | 3},
     DecodedSend{{}, 10, 4, std::uint8_t{3}, SendEncoding::Initial},
     10},
    // 4096 items: n - 1 = 4095 is 63 in bits 26..21 and 63 in bits 19..14.
    {"LongestContinuation",
     {0x70000000 | 63 << 21 | 63 << 14 | 1},
     DecodedSend{{}, 4096, 0, std::uint8_t{1}, SendEncoding::Continuation},
     4096},
    {"ContinuationOf65",
     {0x70000000 | 1 << 14 | 2},
     DecodedSend{{}, 65, 0, std::uint8_t{2}, SendEncoding::Continuation},
     65},
    {"SendWithPicControl",
     {0x70100000 | 1 << 21 | 1 << 19 | 1 << 18 | 0x123},
     DecodedSend{{{pic, 0x40123}}, 2, 0x123, std::nullopt, SendEncoding::WithControl},
     2},
    // Bit 19 clear: an XPIC control whose bit 13 is the word's bit 18.
    {"SendWithXpicControl",
     {0x70100000 | 1 << 18 | 0x5},
     DecodedSend{{{xpic, 0x2005}}, 1, 0x5, std::nullopt, SendEncoding::WithControl},
     1},
    {"Sendpicp",
     {0xF8000000 | 3 << 21 | 7 << 3 | 3, 0x2640u << 18 | 0x1234},
     DecodedSend{{{xpic, 0x2640}, {pic, 0x41234}}, 4, 7, std::uint8_t{3}, SendEncoding::Sendpicp},
     4},
    {"AddressLessSendpicp",
     {0xF0000000, 5u << 18 | 9},
     DecodedSend{{{xpic, 5}, {pic, 9}}, 1, 0, std::uint8_t{0}, SendEncoding::Sendpicp},
     1},
    {"RowEntryOperand", {0x418000FF}, DecodedRowEntry{0xFF}, 0},
    {"Unknown", {0x80000000}, DecodedUnknown{0x80000000}, 0},
};

class PlanProgramWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(PlanProgramWordTest, DecodesOneInstruction) {
  const WordCase& c = GetParam();
  auto d = diagnose_plan_program(c.words);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_EQ(d->instructions.size(), 1u);
  EXPECT_EQ(d->instructions[0].kind, c.kind);
  EXPECT_EQ(d->instructions[0].start, 0u);
  // The instruction starts at cycle 0, so its end is its cost and also the program's total.
  EXPECT_EQ(d->instructions[0].end, c.cycles);
  EXPECT_EQ(d->cycles, c.cycles);
  EXPECT_EQ(d->words, c.words.size());
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(WordKinds, PlanProgramWordTest, ::testing::ValuesIn(word_cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PlanProgramDiagnostic, SendpicpCoversTwoWords) {
  // The first word has 1 in its count field, so it sends 2 items in 2 cycles. The all-ones word
  // after it is payload and must not be decoded as an instruction of its own. The one-cycle delay
  // is thus the second instruction, at word 2, running from cycle 2 to 3.
  const std::vector<std::uint32_t> words = {0xF0200000, 0xFFFFFFFF, 0x40A00000, 0x43A00000};
  auto d = diagnose_plan_program(words);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->instructions.size(), 3u);
  EXPECT_EQ(d->instructions[1].word_index, 2u);
  EXPECT_EQ(d->instructions[1].start, 2u);
  EXPECT_EQ(d->cycles, 3u);
  EXPECT_EQ(d->words, 4u);
}

struct FailureCase {
  const char* name;
  std::vector<std::uint32_t> words;
  std::optional<std::uint32_t> base;
  std::string_view text;
};

// Each word delays 0x80000 = 2^19 cycles, so n of them end at cycle n · 2^19.
std::vector<std::uint32_t> longest_delays(std::size_t n) {
  return std::vector<std::uint32_t>(n, 0x40A7FFFF);
}

// In the last case the first word still has the address 0xFFFFFFFC; the second would need 2^32,
// which no longer fits 32 bits.
const FailureCase failure_cases[] = {
    {"SendpicpAtEnd", {0x40A00000, 0xF0000000}, std::nullopt, "truncated SENDPICP payload"},
    // 8192 delays of 0x80000 cycles end at 2^32.
    {"HorizonOverflow", longest_delays(8192), std::nullopt, "diagnostic event horizon overflow"},
    {"AddressOverflowAtSecondWord",
     {0x43A00000, 0x43A00000},
     0xFFFFFFFC,
     "diagnostic row address overflow"},
};

TEST(PlanProgramDiagnostic, ReportsTheFirstFailure) {
  for (const FailureCase& c : failure_cases) {
    SCOPED_TRACE(c.name);
    auto d = diagnose_plan_program(c.words, c.base);
    // Must stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().is_schedule(c.text)) << d.error().message();
  }
  // One delay fewer than the failing case ends at 2^32 − 2^19 = 0xFFF80000, which still fits.
  auto last_fits = diagnose_plan_program(longest_delays(8191));
  ASSERT_TRUE(last_fits.has_value());
  EXPECT_EQ(last_fits->cycles, 0xFFF80000u);
  // A single word at the highest aligned address is accepted: the address following the last word
  // is not required to fit.
  auto one_word = diagnose_plan_program(std::vector<std::uint32_t>{0x43A00000}, 0xFFFFFFFC);
  ASSERT_TRUE(one_word.has_value());
  EXPECT_EQ(one_word->instructions[0].address, 0xFFFFFFFCu);
}

// Decoding into a diagnostic that held a longer program, or a failed one, gives exactly the
// fresh decoding.
TEST(PlanProgramDiagnostic, DecodingIntoAUsedDiagnosticStartsAfresh) {
  const std::vector<std::uint32_t> row = {0x41800003, 0x40A00009, 0x43A00000};
  const std::vector<std::uint32_t> end_only = {0x43A00000};
  zelk_exchange::diagnostic::PlanProgramDiagnostic reused;
  ASSERT_TRUE(zelk_exchange::diagnostic::diagnose_plan_program_into(row, 0x1000, reused));
  EXPECT_EQ(reused, *diagnose_plan_program(row, 0x1000));
  // Shorter than the row before it and without a base, so a leftover instruction, address or total
  // would break the equality.
  ASSERT_TRUE(zelk_exchange::diagnostic::diagnose_plan_program_into(end_only, {}, reused));
  EXPECT_EQ(reused, *diagnose_plan_program(end_only));
  // Fails only at the 8192nd delay, after 8191 good ones, so the next call follows a failure deep
  // inside a long program.
  ASSERT_FALSE(
      zelk_exchange::diagnostic::diagnose_plan_program_into(longest_delays(8193), {}, reused));
  ASSERT_TRUE(zelk_exchange::diagnostic::diagnose_plan_program_into(row, {}, reused));
  EXPECT_EQ(reused, *diagnose_plan_program(row));
}

// The stream is printed by name and the value in decimal: 1600 is the 0x640 of the XpicControl
// case.
TEST(IncomingControl, DebugFormNamesStreamFirst) {
  EXPECT_EQ(debug_string(IncomingControl{xpic, 1600}),
            "IncomingControl { stream: Xpic, value: 1600 }");
}

}  // namespace
