/*
 * Runs find_utf8_error over a table of byte strings and compares the first error it reports, or
 * its absence, with the expected one. An error pairs the index where the bad sequence starts with
 * its length, and the length is empty when the input stops in the middle of a sequence. A separate
 * test fixes the wording of both kinds of message.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zelk_package::find_utf8_error;
using zelk_package::Utf8Error;

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::optional<Utf8Error> error;
};

// The length counts the bytes that were still acceptable, and is at least 1: E2 82 followed by 'x'
// gives 2, while C0 fails at once and gives 1. A hex escape swallows any hex digits after it, so a
// plain character placed behind one must not be 0-9 or a-f.
const Utf8Case utf8_cases[] = {
    {"Empty", "", std::nullopt},
    {"Ascii", "zelk21", std::nullopt},
    {"AllWidths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
    {"LargestScalar", "\xF4\x8F\xBF\xBF", std::nullopt},
    {"StrayContinuation", "ab\x80", Utf8Error{2, 1}},
    {"BadLeadAfterAsciiRun", "123456789\xFF", Utf8Error{9, 1}},
    {"OverlongTwoByte", "\xC0\x80", Utf8Error{0, 1}},
    {"OverlongThreeByte", "\xE0\x80\x80", Utf8Error{0, 1}},
    {"Surrogate", "x\xED\xA0\x80", Utf8Error{1, 1}},
    {"AboveLargestScalar", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
    {"LeadF5", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
    {"ThirdByteBad", "\xE2\x82x", Utf8Error{0, 2}},
    {"FourthByteBad", "ok\xF0\x9F\x98!", Utf8Error{2, 3}},
    {"EndsAfterLead", "zelk\xC3", Utf8Error{4, std::nullopt}},
    {"EndsInsideThreeBytes", "\xE2\x82", Utf8Error{0, std::nullopt}},
    {"EndsInsideFourBytes", "\xF0\x9F\x98", Utf8Error{0, std::nullopt}},
    {"BadBeforeEnd", "\xE2x", Utf8Error{0, 1}},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, FindsFirstErrorWithItsLength) {
  EXPECT_EQ(find_utf8_error(GetParam().bytes), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Sequences, Utf8Test, ::testing::ValuesIn(utf8_cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(Utf8ErrorTest, NamesLengthAndIndex) {
  EXPECT_EQ((Utf8Error{4, 2}).message(), "invalid utf-8 sequence of 2 bytes from index 4");
  EXPECT_EQ((Utf8Error{7, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 7");
}

}  // namespace
