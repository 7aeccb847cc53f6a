/*
 * Checks the exact text of debug forms, from nested records down to single control characters.
 * Small local types describe themselves through debug_shape or debug_names, and debug_string turns
 * them into text. The later cases call the text escaping and the builders directly.
 */
#include "zelk_support/debug.h"

#include <gtest/gtest.h>

namespace {

using zelk_support::debug_string;

enum class Side : std::uint8_t { Left, Right };
// The unnamed parameter serves to select this overload by type; the names follow the order of the
// enumerators.
constexpr std::array<std::string_view, 2> debug_names(Side) { return {"Left", "Right"}; }

// The 8-bit field guards against number types that share a character's representation: -3 has to
// print as digits.
struct Pair {
  std::int8_t low = 0;
  std::uint32_t high = 0;
  static constexpr auto debug_shape() {
    return zelk_support::debug_tuple("Pair", &Pair::low, &Pair::high);
  }
};

using Marker = zelk_support::DebugUnit<"Marker">;

// One field each for a bool, an optional, a vector, a variant and an enumeration, so a single
// value exercises them all together.
struct Node {
  bool open = false;
  std::optional<std::uint16_t> limit;
  std::vector<Pair> pairs;
  std::variant<Marker, Pair> choice;
  Side side = Side::Left;
  static constexpr auto debug_shape() {
    using zelk_support::field;
    return zelk_support::debug_record("Node", field("open", &Node::open),
                                      field("limit", &Node::limit), field("pairs", &Node::pairs),
                                      field("choice", &Node::choice), field("side", &Node::side));
  }
};

// The transparent shape adds no text of its own: a Wrapper around Marker prints just "Marker".
struct Wrapper {
  std::variant<Marker, Node> value;
  static constexpr auto debug_shape() { return zelk_support::debug_transparent(&Wrapper::value); }
};

TEST(DebugForm, RendersNestedShapes) {
  // A default variant holds its first alternative, hence "choice: Marker".
  EXPECT_EQ(debug_string(Node{}),
            "Node { open: false, limit: None, pairs: [], choice: Marker, side: Left }");
  // 4294967295 is the largest 32-bit value, so a signed conversion on the way would show as a
  // negative number.
  const Node node{true, 7, {{-3, 4}, {0, 4294967295}}, Pair{1, 2}, Side::Right};
  EXPECT_EQ(debug_string(Wrapper{node}),
            "Node { open: true, limit: Some(7), pairs: [Pair(-3, 4), Pair(0, 4294967295)], "
            "choice: Pair(1, 2), side: Right }");
  EXPECT_EQ(debug_string(Wrapper{Marker{}}), "Marker");
}

TEST(DebugForm, QuotesAndEscapesTexts) {
  EXPECT_EQ(debug_string(std::string_view("")), "\"\"");
  EXPECT_EQ(debug_string(std::string("a\"b\\c\n\t\x01\x7f\xc3\xa9")),
            "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\xc3\xa9\"");
}

// The first text is given with its length of 24 bytes because it contains a NUL, where a view
// built from the bare literal would stop.
TEST(DebugForm, ShownInputTextEscapesOnlyControlCharacters) {
  // A forged second report line, a terminal escape and a NUL show as escapes; quotes, backslashes
  // and non-ASCII text stay exactly as read.
  EXPECT_EQ(zelk_support::shown_text(std::string_view("a\"b\\c\r\nError: x\x1b[2J\a\0\x7f\xc3\xa9", 24)),
            "a\"b\\c\\r\\nError: x\\u{1b}[2J\\u{7}\\0\\u{7f}\xc3\xa9");
  EXPECT_EQ(zelk_support::shown_text("plain `name` \xe2\x9c\x93"), "plain `name` \xe2\x9c\x93");
}

TEST(DebugForm, BuildersRenderEmptyAndFilledForms) {
  std::string out;
  // Without fields a tuple form is the bare name, with no parentheses.
  zelk_support::DebugTuple(out, "Unit").finish();
  out += ' ';
  zelk_support::DebugStruct(out, "Range").field("cycles", 1).field("maximum", 2).finish();
  EXPECT_EQ(out, "Unit Range { cycles: 1, maximum: 2 }");
}

}  // namespace
