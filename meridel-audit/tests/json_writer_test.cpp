/*
 * Checks the exact bytes that the compact JSON writer produces, the two errors it returns, and the
 * growing text buffer ReportText. Most cases build a JsonValue, pass it through text_of and
 * compare the result with literal text, so spacing, key order and escaping are all fixed. The
 * refusal tests call write_compact_json directly because they need the error's kind as well as its
 * message. The buffer is tested on its own, by appending pieces and moving it.
 */
#include "json_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using meridel_audit::JsonArray;
using meridel_audit::JsonObject;
using meridel_audit::JsonValue;
using meridel_audit::JsonWriteError;
using meridel_audit::write_compact_json;

std::string text_of(const JsonValue& value) {
  auto text = write_compact_json(value);
  // A failed write becomes a marker that is no valid JSON, so it cannot equal an expected text and
  // the comparison prints the reason.
  if (!text) return "<error: " + text.error().message() + ">";
  return *text;
}

TEST(JsonWriter, WritesEveryKindCompactly) {
  struct Case {
    const char* name;
    JsonValue value;
    std::string_view text;
  };
  // The object case lists "tile" before "epoch" but expects "epoch" first, so sorting also applies
  // to objects inside arrays.
  const Case cases[] = {
      {"null", JsonValue(), "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", std::uint64_t{0}, "0"},
      {"u64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"u16", std::uint16_t{1472}, "1472"},
      {"empty string", "", R"("")"},
      {"empty array", JsonArray{}, "[]"},
      {"empty object", JsonObject{}, "{}"},
      {"array", JsonArray{1u, nullptr, "a", JsonArray{2u}}, R"([1,null,"a",[2]])"},
      {"object", JsonObject{{"calls", JsonArray{JsonObject{{"tile", 3u}, {"epoch", nullptr}}}}},
       R"({"calls":[{"epoch":null,"tile":3}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.value), c.text);
  }
}

TEST(JsonWriter, OrdersKeysByUnsignedBytes) {
  // "B" < "a" < "b" < "ba" < "é" (0xC3 sorts after every ASCII byte).
  const JsonObject object{{"\xC3\xA9", 5u}, {"ba", 4u}, {"b", 3u}, {"a", 2u}, {"B", 1u}};
  EXPECT_EQ(text_of(object), "{\"B\":1,\"a\":2,\"b\":3,\"ba\":4,\"\xC3\xA9\":5}");
  EXPECT_EQ(text_of(JsonObject{{"original", 0u}, {"current", 0u}, {"b1024", 0u}}),
            R"({"b1024":0,"current":0,"original":0})");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string raw;
    std::string_view text;
  };
  // The explicit length 3 keeps the leading NUL, at which a plain literal would end.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},                    // slash and DEL stay as they are
      {"\xE2\x82\xAC x", "\"\xE2\x82\xAC x\""},  // non-ASCII passes through
      {"tail\n", R"("tail\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    EXPECT_EQ(text_of(JsonValue(c.raw)), c.text);
    // Keys go through the same escaping.
    EXPECT_EQ(text_of(JsonObject{{c.raw, nullptr}}), fmt::format("{{{}:null}}", c.text));
  }
}

TEST(JsonWriter, RefusesInvalidUtf8InStringsAndKeys) {
  // The bad bytes stand in a string, in a key and inside an array. 0xFF is never valid, 0xC3 lacks
  // its second byte, and ED A0 80 encodes the surrogate U+D800, which UTF-8 forbids.
  for (const JsonValue& value : {JsonValue("ok\xFF"), JsonValue(JsonObject{{"\xC3", 1u}}),
                                 JsonValue(JsonArray{"fine", "\xED\xA0\x80"})}) {
    auto text = write_compact_json(value);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), JsonWriteError::Kind::InvalidUtf8);
    EXPECT_EQ(text.error().message(), "JSON string is not valid UTF-8");
  }
}

TEST(JsonWriter, RefusesNestingBeyondTheDepthLimit) {
  // Wraps the number 7 in the given count of arrays, so nested(2) is [[7]]. The number itself adds
  // no level: exactly max_depth arrays are still written, and one more is refused.
  auto nested = [](std::size_t levels) {
    JsonValue value = 7u;
    for (std::size_t i = 0; i < levels; ++i) value = JsonArray{std::move(value)};
    return value;
  };
  const auto limit = JsonWriteError::max_depth;
  auto deepest = write_compact_json(nested(limit));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(*deepest, std::string(limit, '[') + "7" + std::string(limit, ']'));
  auto too_deep = write_compact_json(nested(limit + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind(), JsonWriteError::Kind::TooDeep);
  EXPECT_EQ(too_deep.error().message(), "JSON value is nested more than 128 levels deep");
}

TEST(JsonWriter, WritesLargeNumberListsPastTheInitialBuffer) {
  JsonArray numbers;
  std::string expected = "[";
  // The values 0 to 3996 give a text of 4723 characters: 3722 digits, 999 commas and two brackets.
  for (std::uint64_t i = 0; i < 1000; ++i) {
    numbers.emplace_back(i * 4);
    fmt::format_to(std::back_inserter(expected), "{}{}", i ? "," : "", i * 4);
  }
  expected += "]";
  EXPECT_EQ(text_of(numbers), expected);
}

// Pieces of every size around the block's first size and its doublings, and an empty piece into
// an empty text: the text is their concatenation, and a moved text keeps it.
TEST(ReportText, HoldsEveryPieceInOrderAcrossGrowth) {
  meridel_audit::ReportText text;
  text.append("");
  EXPECT_EQ(text.view(), "");
  std::string expected;
  // The running totals are 1, 127, 128, 129 and 256, then 384, 513 and on to 105122, so pieces end
  // just before, on and just after a block boundary.
  for (std::size_t size : {1, 126, 1, 1, 127, 128, 129, 256, 257, 4096, 100000}) {
    // The letter depends on the size, 'b' for 1 and 'w' for 126, so neighbouring pieces of
    // different sizes can be told apart if one lands in the wrong place.
    const std::string piece(size, static_cast<char>('a' + size % 26));
    text.append(piece);
    expected += piece;
    ASSERT_EQ(text.view(), expected) << "after a piece of " << size;
  }
  meridel_audit::ReportText moved = std::move(text);
  EXPECT_EQ(moved.view(), expected);
  // Appending after the move shows that the new owner can still grow the text it took over.
  moved.append("end");
  EXPECT_EQ(moved.view(), expected + "end");
}

}  // namespace
