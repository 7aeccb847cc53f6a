/*
 * Feeds JSON texts to the snapshot reader and checks the records or the exact error message that
 * come back. Two tables drive most of it, one of accepted texts and one of rejected texts, each
 * read at several fill sizes so that buffer boundaries fall in different places. Further tests
 * compare ways of reading the same text: in-place matching of the common layout against the
 * general path, and reading a file in pieces against a single pass. The last tests cover deep
 * nesting and a failing system read.
 */
#include "zelk_codegen/exchange/snapshot_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_codegen/exchange/snapshot_generator.h"

namespace {

using namespace zelk_codegen::exchange;
using zelk_support::BufferedReader;

// Each table runs with the whole input in one fill and with one byte per fill, so that every
// token also meets a buffer boundary at each of its bytes.
constexpr std::size_t chunk_sizes[] = {BufferedReader::buffer_size, 1, 7};

// `chunk` limits how many bytes one fill delivers. The text is moved into the reader, so callers
// that loop over chunk sizes pass a fresh copy each time.
std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read(std::string text,
                                                                std::size_t chunk) {
  auto input = BufferedReader::from_bytes(std::move(text), chunk);
  return read_snapshot(input);
}

// Schema version 1, tile count 4 and no phases: the result shared by the cases whose point is
// syntax, not content.
ExchangeScheduleSnapshot empty_snapshot() { return {1, 4, {}}; }

// One phase (7) with a Word32 transfer to two tiles and a Paired64 transfer from tile 2.
ExchangeScheduleSnapshot two_transfers() {
  // The texts spell these addresses in decimal: 0x4C000 is 311296, 0x4C100 is 311552, 0x50000 is
  // 327680, 0x60000 is 393216 and 0x70000 is 458752. The object form and the array form must both
  // give exactly this value.
  return {1,
          4,
          {{7,
            {{0, {0x4C000, 0x4C100}, {{1, 0x50000}, {3, 0x50000}}, 16, ExchangeItemWidth::Word32},
             {2, {0x60000}, {{1, 0x70000}}, 8, ExchangeItemWidth::Paired64}}}}};
}

// A text the reader accepts, with the records it must give at each chunk size. `name` only labels
// a failure in the trace.
struct ReadCase {
  const char* name;
  std::string text;
  ExchangeScheduleSnapshot expected;
};

const ReadCase read_cases[] = {
    {"EmptyObject", R"({"schema_version":1,"tile_count":4,"phases":[]})", empty_snapshot()},
    {"EmptyArray", "[1, 4, []]", empty_snapshot()},
    {"KeysInAnyOrderWithWhiteSpace",
     " \t\r\n{ \"phases\" : [ ] ,\n\"tile_count\":4, \"schema_version\": 1}\n\n  ",
     empty_snapshot()},
    {"IgnoredKeysWithNestedValues",
     R"({"x":{"a":[1,-2.5e+3,true,false,null,"s\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",{}],"b":[]},)"
     R"("schema_version":1,"y":[[[]]],"tile_count":4,"phases":[],"z":"\u0000)"
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
     empty_snapshot()},
    {"EscapedKeyNamesItsField", R"({"schema_version":1,"tile_\u0063ount":4,"phases":[]})",
     empty_snapshot()},
    {"LargestTileCount",
     R"({"schema_version":4294967295,"tile_count":65535,"phases":[]})",
     {4294967295, 65535, {}}},
    {"ObjectForms",
     R"({"schema_version":1,"tile_count":4,"phases":[{"phase":7,"transfers":[)"
     R"({"source":0,"source_addresses":[311296,311552],"destinations":[{"tile":1,"address":)"
     R"(327680},{"address":327680,"tile":3}],"words":16,"width":"Word32"},)"
     R"({"width":{"Paired64":null},"words":8,"destinations":[{"tile":1,"address":458752}],)"
     R"("source_addresses":[393216],"source":2}]}]})",
     two_transfers()},
    {"ArrayForms",
     R"([1,4,[[7,[[0,[311296,311552],[[1,327680],[3,327680]],16,"Word32"],)"
     R"([2,[393216],[[1,458752]],8,{ "Paired64" : null }]]]]])",
     two_transfers()},
    {"WritersLayout",
     R"({"schema_version":1,"tile_count":4,"phases":[{"phase":7,"transfers":[)"
     "\n"
     R"({"source":0,"source_addresses":[311296,311552],"destinations":[{"tile":1,"address":)"
     R"(327680},{"tile":3,"address":327680}],"words":16,"width":"Word32"},)"
     "\n"
     R"({"source":65535,"source_addresses":[9999999],"destinations":[{"tile":65535,"address":)"
     R"(0}],"words":9999999,"width":"Paired64"}]}]})",
     {1,
      4,
      {{7,
        {{0, {311296, 311552}, {{1, 327680}, {3, 327680}}, 16, ExchangeItemWidth::Word32},
         {65535, {9999999}, {{65535, 0}}, 9999999, ExchangeItemWidth::Paired64}}}}}},
    {"ValuesTheChecksRejectLater",
     R"([1,2,[[0,[[9,[],[],0,"Word32"],[0,[3],[[0,5],[0,5]],4149,"Paired64"]]]]])",
     {1,
      2,
      {{0,
        {{9, {}, {}, 0, ExchangeItemWidth::Word32},
         {0, {3}, {{0, 5}, {0, 5}}, 4149, ExchangeItemWidth::Paired64}}}}}},
};

TEST(SnapshotReader, ReadsEveryForm) {
  for (const auto& c : read_cases) {
    for (const std::size_t chunk : chunk_sizes) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto snapshot = read(c.text, chunk);
      // Stops the test on an error, since the next line dereferences the result.
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
      EXPECT_EQ(*snapshot, c.expected);
    }
  }
}

// A text the reader must reject. `message` is the whole message, position included, so a case
// fails when the wording is right but the line or column is off.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

// S opens a snapshot object up to its phases; T opens one transfer in a problem of S.
#define S R"({"schema_version":1,"tile_count":4,"phases":)"
// Starts with S by joining adjacent literals, so S has to stay defined wherever T is used. S is 44
// bytes long and T 122, which helps in working out expected columns: in `T "words":2,"words":2`
// the second key ends at 122 + 10 + 7 = 139, the column reported for the duplicate. Each case adds
// the remaining fields and the closing brackets itself.
#define T S R"([{"phase":0,"transfers":[{"source":0,"source_addresses":[0],"destinations":[],)"

// Lines count from 1, and columns count bytes, not characters: the two-byte letter in
// NonAsciiWidth adds two to its column. A rejected number is reported at its last digit, so
// `[1,65536` gives column 8, while a missing field is reported at the closing brace. Empty input
// gives column 0. An integer that fits 64 bits but not the field is an invalid value; beyond 64
// bits it is treated as floating point and so becomes an invalid type, as with
// 18446744073709551616. When several fields are missing, the first in declared order is named.
const ErrorCase error_cases[] = {
    // Record shapes.
    {"MissingField", R"({"tile_count":4,"phases":[]})",
     "missing field `schema_version` at line 1 column 28"},
    {"FirstMissingFieldInDeclaredOrder", R"({"phases":[]})",
     "missing field `schema_version` at line 1 column 13"},
    {"MissingLastField", R"({"schema_version":1,"tile_count":4})",
     "missing field `phases` at line 1 column 35"},
    {"DuplicateFieldBeforeItsValue", T R"("words":2,"words":2,"width":"Word32"}]}]})",
     "duplicate field `words` at line 1 column 139"},
    {"ArrayFormTooShort", "[1,4]",
     "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 "
     "column 5"},
    {"EmptyArrayForm", S "[[]]}",
     "invalid length 0, expected struct ExchangeScheduleProblem with 2 elements at line 1 "
     "column 47"},
    {"TransferWithFourElements", S R"([[0,[[0,[0],[],4]]]]})",
     "invalid length 4, expected struct ExchangeScheduleTransfer with 5 elements at line 1 "
     "column 61"},
    {"TransferWithSixElements", S R"([[0,[[0,[0],[],4,"Word32",5]]]]})",
     "trailing characters at line 1 column 71"},
    {"ArrayFormTrailingComma", "[1,4,[],]", "trailing comma at line 1 column 9"},
    {"ArrayFormCommaAtEnd", "[1,4,[],", "EOF while parsing a list at line 1 column 8"},
    {"IntegerForDestination", S R"([[0,[[0,[0],[5],2,"Word32"]]]]})",
     "invalid type: integer `5`, expected struct ExchangeScheduleDestination at line 1 column 58"},
    // Wrong kinds of value.
    {"IntegerForRecord", "5",
     "invalid type: integer `5`, expected struct ExchangeScheduleSnapshot at line 1 column 1"},
    {"NegativeForRecord", "-5",
     "invalid type: integer `-5`, expected struct ExchangeScheduleSnapshot at line 1 column 2"},
    {"StringForRecord", R"("a\"b\\c\n")",
     "invalid type: string \"a\\\"b\\\\c\\n\", expected struct ExchangeScheduleSnapshot at line "
     "1 column 11"},
    {"NullForRecord", "null",
     "invalid type: null, expected struct ExchangeScheduleSnapshot at line 1 column 4"},
    {"BooleanForRecord", "[1,4,[true]]",
     "invalid type: boolean `true`, expected struct ExchangeScheduleProblem at line 1 column 10"},
    {"SequenceForInteger", "[[1],4,[]]", "invalid type: sequence, expected u32 at line 1 column 2"},
    {"MapForInteger", "[1,{},[]]", "invalid type: map, expected u16 at line 1 column 4"},
    {"IntegerForList", "[1,4,5]",
     "invalid type: integer `5`, expected a sequence at line 1 column 6"},
    {"FalseForList", "[1,4,false]",
     "invalid type: boolean `false`, expected a sequence at line 1 column 10"},
    {"FloatForRecord", "[1,4,[2.5]]",
     "invalid type: floating point `2.5`, expected struct ExchangeScheduleProblem at line 1 "
     "column 9"},
    // Integer ranges.
    {"TileCountAboveU16", "[1,65536,[]]",
     "invalid value: integer `65536`, expected u16 at line 1 column 8"},
    {"NegativeTileCount", "[1,-1,[]]",
     "invalid value: integer `-1`, expected u16 at line 1 column 5"},
    {"WholeFloatTileCount", "[1,4.0,[]]",
     "invalid type: floating point `4.0`, expected u16 at line 1 column 6"},
    {"ExponentTileCount", "[1,4e2,[]]",
     "invalid type: floating point `400.0`, expected u16 at line 1 column 6"},
    {"NegativeZero", "[1,-0,[]]",
     "invalid type: floating point `-0.0`, expected u16 at line 1 column 5"},
    {"U32Overflow", "[4294967296,4,[]]",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
    {"LargestU64", "[18446744073709551615,4,[]]",
     "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 21"},
    {"IntegerBeyond64Bits", "[18446744073709551616,4,[]]",
     "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 21"},
    {"BelowSigned64Bits", "[-9223372036854775809,4,[]]",
     "invalid type: floating point `-9.223372036854776e+18`, expected u32 at line 1 column 21"},
    {"SmallestSigned64", "[-9223372036854775808,4,[]]",
     "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 21"},
    {"NumberBeyondDouble", "[1e400,4,[]]", "number out of range at line 1 column 6"},
    {"TinyNumberIsZero", "[1e-400,4,[]]",
     "invalid type: floating point `0.0`, expected u32 at line 1 column 7"},
    // Widths.
    {"LowerCaseWidth", T R"("words":2,"width":"paired64"}]}]})",
     "unknown variant `paired64`, expected `Word32` or `Paired64` at line 1 column 150"},
    {"NumericWidth", T R"("words":2,"width":1}]}]})", "expected value at line 1 column 141"},
    {"NullWidth", T R"("words":2,"width":null}]}]})", "expected value at line 1 column 141"},
    {"WidthObjectWithValue", T R"("words":2,"width":{"Word32":0}}]}]})",
     "invalid type: integer `0`, expected unit at line 1 column 151"},
    {"WidthObjectEmpty", T R"("words":2,"width":{}}]}]})", "expected value at line 1 column 142"},
    {"WidthObjectSecondMember", T R"("words":2,"width":{"Word32":null,"Paired64":null}}]}]})",
     "expected value at line 1 column 155"},
    {"WidthObjectUnknownKey", T R"("words":2,"width":{"Word64":null}}]}]})",
     "unknown variant `Word64`, expected `Word32` or `Paired64` at line 1 column 149"},
    // A name read from the input shows its control characters escaped and the rest as read.
    {"WidthWithControlCharacters",
     T "\"words\":2,\"width\":\"\\u001b[2J\\r\\nError: forged\\u0000\\t\x7F\"}]}]}",
     "unknown variant `\\u{1b}[2J\\r\\nError: forged\\0\\t\\u{7f}`, expected `Word32` or "
     "`Paired64` at line 1 column 177"},
    {"NonAsciiWidth", T "\"words\":2,\"width\":\"W\xC3\xB6rd32\"}]}]}",
     "unknown variant `W\xC3\xB6rd32`, expected `Word32` or `Paired64` at line 1 column 149"},
    {"WidthObjectNumberKey", T R"("words":2,"width":{1:null}}]}]})",
     "key must be a string at line 1 column 142"},
    {"WidthObjectWithoutColon", T R"("words":2,"width":{"Word32" null}}]}]})",
     "expected `:` at line 1 column 151"},
    {"WidthObjectMisspeltNull", T R"("words":2,"width":{"Word32":nul}}]}]})",
     "expected ident at line 1 column 154"},
    {"WidthObjectUnclosed", T R"("words":2,"width":{"Word32":null)",
     "EOF while parsing an object at line 1 column 154"},
    // Syntax.
    {"Empty", "", "EOF while parsing a value at line 1 column 0"},
    {"OnlyWhiteSpace", "  \n \r\n\t", "EOF while parsing a value at line 3 column 1"},
    {"UnclosedList", "[1,4,[", "EOF while parsing a list at line 1 column 6"},
    {"UnclosedObject", R"({"schema_version":1)", "EOF while parsing an object at line 1 column 19"},
    {"UnclosedString", R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
    {"UnclosedKey", R"({"schema_ver)", "EOF while parsing a string at line 1 column 12"},
    {"EndAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"EndAfterColon", R"({"x":)", "EOF while parsing a value at line 1 column 5"},
    {"MissingColon", R"({"schema_version" 1})", "expected `:` at line 1 column 19"},
    {"ListWithoutComma", "[1 4,[]]", "expected `,` or `]` at line 1 column 4"},
    {"ObjectWithoutComma", R"({"schema_version":1 "tile_count":4})",
     "expected `,` or `}` at line 1 column 21"},
    {"MisspeltTrue", "[tru]", "expected ident at line 1 column 5"},
    {"NotAValue", "[x]", "expected value at line 1 column 2"},
    {"InvalidEscape", R"({"x\q":1})", "invalid escape at line 1 column 5"},
    {"LeadingZero", "[01]", "invalid number at line 1 column 3"},
    {"LoneMinus", "[-]", "invalid number at line 1 column 3"},
    {"FractionWithoutDigits", "[1.]", "invalid number at line 1 column 4"},
    {"ExponentWithoutDigits", "[1e+]", "invalid number at line 1 column 5"},
    {"LoneLeadingSurrogate", R"({"x":"\ud800x"})",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"LoneTrailingSurrogate", R"({"x":"\udc00"})",
     "lone leading surrogate in hex escape at line 1 column 12"},
    {"SurrogateWithoutTrail", R"({"x":"\ud800\u0041"})",
     "lone leading surrogate in hex escape at line 1 column 18"},
    {"TruncatedHexEscape", R"({"x":"\u12"})", "unexpected end of hex escape at line 1 column 11"},
    {"InvalidUtf8Byte", "{\"x\":\"\xFF\"}", "invalid unicode code point at line 1 column 7"},
    {"Utf8MissingContinuation", "{\"\xC3(\":1}", "invalid unicode code point at line 1 column 4"},
    {"OverlongUtf8", "{\"x\":\"\xC0\x80\"}", "invalid unicode code point at line 1 column 7"},
    {"Utf8Surrogate", "{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 8"},
    {"Utf8AboveLargestCodePoint", "{\"x\":\"\xF4\x90\x80\x80\"}",
     "invalid unicode code point at line 1 column 8"},
    {"ControlCharacter", "{\"x\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
    {"KeyNotAString", "{1:2}", "key must be a string at line 1 column 2"},
    {"ObjectTrailingComma", R"({"schema_version":1,})", "trailing comma at line 1 column 21"},
    {"ListTrailingComma", "[1,4,[[0,[],],]]", "trailing comma at line 1 column 13"},
    {"MalformedIgnoredValue", R"({"x":[1,2,]})", "trailing comma at line 1 column 11"},
    {"IgnoredObjectWithoutColon", R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
    {"IgnoredListWithoutComma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
    {"IgnoredObjectWithoutComma", R"({"x":{"a":1 "b":2}})",
     "expected `,` or `}` at line 1 column 13"},
    {"IgnoredObjectNumberKey", R"({"x":{"a":1,2:3}})", "key must be a string at line 1 column 13"},
    {"IgnoredUnclosedList", R"({"x":[[1])", "EOF while parsing a list at line 1 column 9"},
    {"IgnoredUnclosedObject", R"({"x":{"a":{})", "EOF while parsing an object at line 1 column 12"},
    {"TrailingText", "[1,4,[]] x", "trailing characters at line 1 column 10"},
    {"SecondDocument", "[1,4,[]]\n[1,4,[]]", "trailing characters at line 2 column 1"},
    {"PositionOnLaterLine", "{\n  \"schema_version\": 1,\n  \"tile_count\": 65536\n}",
     "invalid value: integer `65536`, expected u16 at line 3 column 21"},
};

// A transfer in the layout that writers use, which the reader matches in place, and near misses
// of it: each pair replaces a piece of the transfer.
constexpr std::string_view usual_transfer =
    R"({"source":1,"source_addresses":[311296],"destinations":[{"tile":2,"address":524288}],)"
    R"("words":18,"width":"Word32"})";
// Each entry is a piece of `usual_transfer` and the text that takes its place; the first
// occurrence is replaced. A piece must occur in the transfer, because std::string::replace throws
// when find returns npos. The first entry changes nothing and has to stay first, since the test
// takes its document as the one to cut into prefixes. The others mix valid variations, such as
// more addresses or the width in object form, with texts that must fail, such as source 65536 or
// `[1,]`.
const std::pair<std::string_view, std::string_view> usual_layout_changes[] = {
    {"", ""},
    {"Word32", "Paired64"},
    {"[311296]", "[311296,0,9999999,10000000,4294967295]"},
    {R"(524288})", R"(524288},{"tile":3,"address":0},{"tile":65535,"address":9999999})"},
    {R"("source":1)", R"("source":65535)"},
    {R"("source":1)", R"("source":65536)"},
    {R"("source":1)", R"("source":12345678)"},
    {R"("source":1)", R"("source":01)"},
    {R"("source":1)", R"("source":-1)"},
    {R"("source":1)", R"("source":1.5)"},
    {R"("source":1)", R"("source":1e2)"},
    {R"("source":1)", R"("source" :1)"},
    {R"("source":1)", R"("source":1)"},
    {R"("source":1,)", "\"source\":1,\n"},
    {"[311296]", "[]"},
    {"[311296]", "[4294967296]"},
    {"[311296]", "[1 ,2]"},
    {"[311296]", "[1,]"},
    {"[311296]", "[-0]"},
    {R"([{"tile":2,"address":524288}])", "[]"},
    {R"("tile":2)", R"("tile":65536)"},
    {R"("tile":2,"address":524288)", R"("address":524288,"tile":2)"},
    {R"("address":524288)", R"("address":524288,"x":3)"},
    {R"(,"address":524288)", ""},
    {R"(524288})", R"(524288},)"},
    {R"("words":18)", R"("words":99999999)"},
    {R"("words":18)", R"("words":0)"},
    {R"("Word32")", R"("word32")"},
    {R"("Word32")", R"({"Word32":null})"},
    {R"("Word32")", R"("Word32","x":1)"},
    {R"("Word32")", R"("Word32" )"},
    {R"(,"width":"Word32")", ""},
    {R"("Word32"})", R"("Word32"}x)"},
};

// Uses the reader as its own reference: what one-byte fills make of a text is taken as correct,
// and larger fills must agree with it. No expected records or messages are listed, so a new entry
// in `usual_layout_changes` needs nothing added here.
TEST(SnapshotReader, UsualLayoutReadsAsTheGeneralReader) {
  std::vector<std::string> texts;
  for (const auto& [piece, replacement] : usual_layout_changes) {
    std::string transfer(usual_transfer);
    transfer.replace(transfer.find(piece), piece.size(), replacement);
    // White space after the document, so that the last piece of the layout is not among the
    // final bytes of the fill, where the reader never matches in place.
    texts.push_back(S R"([{"phase":0,"transfers":[)" + transfer + "]}]}" + std::string(32, ' '));
  }
  // Every prefix of the first document, so that the input ends at each byte of a layout.
  const std::string whole = texts.front();
  // `whole` is a copy because push_back may move the strings in `texts` while the loop still reads
  // from it. Cuts inside the 32 trailing spaces leave a complete document, and shorter ones leave
  // an incomplete one, so the prefixes exercise both success and failure.
  for (std::size_t n = 0; n < whole.size(); ++n) texts.push_back(whole.substr(0, n));
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // One-byte fills never hold a whole layout, so they show what the general reader makes of
    // the text; fills of 50 bytes end inside layouts.
    const auto general = read(text, 1);
    for (const std::size_t chunk : {BufferedReader::buffer_size, std::size_t{50}}) {
      const auto in_place = read(text, chunk);
      // Both reads must agree on success before either result is opened; otherwise the lines below
      // could dereference an error or ask a value for its error.
      ASSERT_EQ(in_place.has_value(), general.has_value());
      if (general) {
        EXPECT_EQ(*in_place, *general);
      } else {
        // The message includes line and column, so a failed in-place match must also leave the
        // position where the general path would have it.
        EXPECT_EQ(in_place.error().message(), general.error().message());
      }
    }
  }
}

#undef T
#undef S

// Runs the rejected texts at each chunk size; the expected column is the same for all of them, so
// positions must not depend on where a fill ends.
TEST(SnapshotReader, ReportsEachFailureWithItsPosition) {
  for (const auto& c : error_cases) {
    for (const std::size_t chunk : chunk_sizes) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto snapshot = read(c.text, chunk);
      // An accepted text ends the test here, because error() may only be used on a result without
      // a value.
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error().message(), c.message);
      EXPECT_GE(snapshot.error().line, 1u);
    }
  }
}

// The document of `text` read in `pieces` pieces from a file, the pieces run in reverse order.
std::optional<ExchangeScheduleSnapshot> read_in_pieces(const std::string& text,
                                                       std::size_t pieces) {
  const std::string path = testing::TempDir() + "snapshot_in_pieces.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading. Binary mode keeps line ends byte for byte, so the file's
  // length equals the `text.size()` passed below.
  std::ofstream(path, std::ios::binary) << text;
  auto file = BufferedReader::open(path.c_str());
  EXPECT_TRUE(file.has_value());
  // The caller supplies the loop that runs the pieces, and the reader supplies the work for one
  // index. An empty optional means that the pieces gave no result; it carries no reason.
  auto read = read_snapshot_in_pieces(
      file->file_descriptor(), text.size(), pieces,
      [](std::size_t n, const std::function<void(std::size_t)>& read_piece) {
        // Calls each index below n once, on the calling thread, from the last to the first: for n
        // = 3 that is 2, 1, 0. A piece that relied on the result of an earlier one would show up
        // here. Testing before the decrement lets the unsigned counter stop after 0.
        for (std::size_t i = n; i-- > 0;) read_piece(i);
      });
  std::remove(path.c_str());
  return read;
}

// The promise is one-sided. Reading in pieces may give up on a text, but when it does give a
// result, that must equal the result of a single pass. A text that a single pass rejects must
// therefore never give records. The first loop checks this for both tables and the extra texts;
// the second makes sure that giving up is not the answer for the usual layout.
TEST(SnapshotReader, PiecesReadWhatOnePassReadsOrNothing) {
  std::vector<std::pair<std::string, std::string>> texts;  // name, document
  for (const auto& c : read_cases) texts.emplace_back(c.name, c.text);
  for (const auto& c : error_cases) texts.emplace_back(c.name, c.text);
  const std::string problem = R"({"phase":3,"transfers":[[0,[0],[[1,4096]],8,"Word32"]]})";
  const std::string head = R"({"schema_version":1,"tile_count":4,"phases":[)";
  // Kept apart from `texts` because these documents are checked twice: for agreement with a single
  // pass, and for being read in pieces at all.
  const std::vector<std::pair<std::string, std::string>> usual = {
      {"generated", snapshot_json({.seed = 5, .target_bytes = 200000, .tile_count = 1472})},
      {"generated, few tiles", snapshot_json({.seed = 9, .target_bytes = 60000, .tile_count = 8})},
      {"white space between problems",
       head + "\n " + problem + " ,\n\t" + problem + "\r\n]\n}\n\n"},
  };
  texts.insert(texts.end(), usual.begin(), usual.end());
  // The ignored value of `x` looks just like the start of a problem. A cut close to it must not
  // turn the inner object into a phase of its own.
  texts.emplace_back(
      "an opening inside a problem",
      head + R"({"phase":1,"x":{"phase":2,"transfers":[]},"transfers":[]},)" + problem + "]}");
  texts.emplace_back("a trailing comma", head + problem + "," + problem + ",]}");
  texts.emplace_back("a key after the list", head + problem + R"(],"z":1})");
  // Here the mistake lies in the head, before the first problem, so the pieces must not accept the
  // list while missing an error around it.
  texts.emplace_back("a leading zero",
                     R"({"schema_version":01,"tile_count":4,"phases":[)" + problem + "]}");
  texts.emplace_back("an array form problem", head + problem + R"(,[4,[]],)" + problem + "]}");
  // `head` is 45 bytes and `problem` 55, so 90 bytes end inside the first problem, with neither
  // the list nor the document closed.
  texts.emplace_back("cut short", (head + problem + "," + problem + "]}").substr(0, 90));
  for (const auto& [name, text] : texts) {
    const auto whole = read(text, BufferedReader::buffer_size);
    // 500 pieces are more than many of the table texts have bytes, and one error case is an empty
    // file, so pieces without any content occur too.
    for (const std::size_t pieces : {1u, 2u, 3u, 7u, 64u, 500u}) {
      SCOPED_TRACE(name + " in " + std::to_string(pieces));
      const auto in_pieces = read_in_pieces(text, pieces);
      if (in_pieces) {
        // Records from the pieces while a single pass fails would mean that an error in the text
        // went unnoticed.
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*in_pieces, *whole);
      }
    }
  }
  // The writers' layout is read in pieces, however it is cut.
  for (const auto& [name, text] : usual) {
    // Without this loop, a piece reader that always returned nothing would pass the checks above.
    // The counts differ from those above, so the cuts fall in other places as well.
    for (const std::size_t pieces : {1u, 2u, 5u, 33u, 400u}) {
      SCOPED_TRACE(name + " in " + std::to_string(pieces));
      EXPECT_TRUE(read_in_pieces(text, pieces).has_value());
    }
  }
}

// Nesting in ignored values is limited by the input alone. A reader that called itself once per
// level would need 100,000 nested calls here and could exhaust the stack.
TEST(SnapshotReader, SkipsDeeplyNestedIgnoredValues) {
  constexpr std::size_t depth = 100'000;
  std::string lists = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  // Even levels open an object and odd ones a list. As `depth` is even, the innermost level is an
  // empty list; an odd depth would end in `{"a":}`, which is not valid JSON. The closing loop runs
  // backwards to match each opening.
  for (std::size_t i = 0; i < depth; ++i) objects += i % 2 == 0 ? R"({"a":)" : "[";
  for (std::size_t i = depth; i-- > 0;) objects += i % 2 == 0 ? "}" : "]";
  for (const auto& nested : {lists, objects}) {
    auto snapshot = read(R"({"x":)" + nested + R"(,"schema_version":1,"tile_count":4,"phases":[]})",
                         BufferedReader::buffer_size);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_EQ(*snapshot, empty_snapshot());
  }
  // The five bytes of `{"x":` and 100,000 brackets put the end of input at column 100005. The
  // error names a list, the innermost value still open.
  auto unclosed = read(R"({"x":)" + std::string(depth, '['), BufferedReader::buffer_size);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().message(), "EOF while parsing a list at line 1 column 100005");
}

TEST(SnapshotReader, ReadFailureShowsTheSystemErrorWithoutPosition) {
  // On POSIX systems a directory can be opened for reading, but reading from it fails with EISDIR.
  // The error therefore arises in the first fill, inside `read_snapshot`, and not in `open`.
  auto input = BufferedReader::open(std::filesystem::temp_directory_path().c_str());
  ASSERT_TRUE(input.has_value());
  auto snapshot = read_snapshot(*input);
  ASSERT_FALSE(snapshot.has_value());
  const std::string expected = zelk_support::IoError{EISDIR}.message();
  EXPECT_EQ(snapshot.error().text, expected);
  EXPECT_EQ(snapshot.error().line, 0u);
  EXPECT_EQ(snapshot.error().message(), expected);
}

}  // namespace
