/*
 * Checks which texts parse_unsigned accepts, up to the largest 64-bit value, and which it refuses.
 */
#include "zelk_support/env.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseUnsigned, TakesDecimalWithOptionalPlus) {
  EXPECT_EQ(zelk_support::parse_unsigned("0"), 0u);
  EXPECT_EQ(zelk_support::parse_unsigned("+17"), 17u);
  EXPECT_EQ(zelk_support::parse_unsigned("18446744073709551615"), 18446744073709551615ull);
  // 18446744073709551616 is one above the maximum, and "++1" fails because a single plus is
  // stripped.
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "0x10", "18446744073709551616", "++1"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(zelk_support::parse_unsigned(bad).has_value());
  }
}

}  // namespace
