// The UTF-8 lead-byte table and the whole-text check.
#include "zelk_support/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace {

using zelk_support::utf8_leads;

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},  // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(zelk_support::is_valid_utf8(c.bytes), c.valid);
  }
}

// The table against an independent account: the UTF-8 encodings of all scalar values. A byte
// leads a sequence of n bytes exactly when some scalar's encoding of n bytes starts with it, and
// the second bytes that such encodings carry after it form the table's range.
TEST(Utf8, LeadTableAgreesWithTheEncodingOfEveryScalar) {
  struct Seen {
    unsigned length = 0;
    unsigned low = 0xFF;
    unsigned high = 0;
  };
  std::array<Seen, 256> seen{};
  for (std::uint32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    unsigned length;
    unsigned first;
    unsigned second = 0;
    if (code < 0x80) {
      length = 1, first = code;
    } else if (code < 0x800) {
      length = 2, first = 0xC0 | code >> 6, second = 0x80 | (code & 0x3F);
    } else if (code < 0x10000) {
      length = 3, first = 0xE0 | code >> 12, second = 0x80 | (code >> 6 & 0x3F);
    } else {
      length = 4, first = 0xF0 | code >> 18, second = 0x80 | (code >> 12 & 0x3F);
    }
    Seen& lead = seen[first];
    lead.length = length;
    if (length >= 2) {
      lead.low = std::min(lead.low, second);
      lead.high = std::max(lead.high, second);
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(utf8_leads[b].length, seen[b].length);
    if (seen[b].length >= 2) {
      EXPECT_EQ(utf8_leads[b].second_low, seen[b].low);
      EXPECT_EQ(utf8_leads[b].second_high, seen[b].high);
    }
  }
}

}  // namespace
