/*
 * Pins ExchangeItemWidth to Word32 = 0 and Paired64 = 1, so reordering the enumerators fails here.
 */
#include "zelk_codegen/exchange/snapshot.h"

#include <gtest/gtest.h>

namespace {

using namespace zelk_codegen::exchange;

TEST(ExchangeItemWidth, EnumeratorValuesAreTheFormats) {
  EXPECT_EQ(static_cast<int>(ExchangeItemWidth::Word32), 0);
  EXPECT_EQ(static_cast<int>(ExchangeItemWidth::Paired64), 1);
}

}  // namespace
