#include "zelk_support/env.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},          // é
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xC3", false},             // truncated
      {"\xC0\xAF", false},         // overlong
      {"\xE0\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false}, // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},            // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(zelk_support::is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(ParseUnsigned, TakesDecimalWithOptionalPlus) {
  EXPECT_EQ(zelk_support::parse_unsigned("0"), 0u);
  EXPECT_EQ(zelk_support::parse_unsigned("+17"), 17u);
  EXPECT_EQ(zelk_support::parse_unsigned("18446744073709551615"), 18446744073709551615ull);
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "0x10", "18446744073709551616", "++1"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(zelk_support::parse_unsigned(bad).has_value());
  }
}

}  // namespace
