// A streaming JSON tokenizer over a BufferedReader: it hands out bytes, strings, numbers and
// well-formed skipped values without ever holding more than one buffer of input.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk_codegen/exchange/snapshot_reader.h"
#include "zelk_support/buffered_reader.h"

namespace zelk_codegen::exchange {

/// A JSON number as read: a non-negative integer, a negative one, or anything else (a fraction,
/// an exponent, or an integer beyond 64 bits) as the nearest double.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t magnitude = 0;  ///< Unsigned and Negative: the absolute value
  double value = 0;             ///< Float
};

/// An array or an object: the containers whose elements JsonStream steps between.
enum class JsonContainer : std::uint8_t { Array, Object };

/// Bytes expected at the cursor (at most `bytes` of them), packed into 64-bit words for
/// comparing a word at a time, with masks of the bytes that count.
struct BytePattern {
  static constexpr std::size_t words = 3;
  static constexpr std::size_t bytes = words * 8;
  std::array<std::uint64_t, words> text{};
  std::array<std::uint64_t, words> mask{};
  std::size_t length = 0;
};

/// The pattern of `text`, which must be at most BytePattern::bytes long.
constexpr BytePattern byte_pattern(std::string_view text) {
  if (text.size() > BytePattern::bytes) throw "a pattern too long to match a word at a time";
  BytePattern pattern;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Little-endian order, as JsonStream::load_word() reads.
    pattern.text[k / 8] |= std::uint64_t{static_cast<unsigned char>(text[k])} << (k % 8 * 8);
    pattern.mask[k / 8] |= std::uint64_t{0xFF} << (k % 8 * 8);
  }
  pattern.length = text.size();
  return pattern;
}

/// For each of `names`, the pattern of what follows the opening quote of a string that is
/// exactly that name: the name and the closing quote. Names must stand for themselves inside a
/// string (printable ASCII without quote or backslash) and be shorter than BytePattern::bytes;
/// both are checked at compile time.
template <std::size_t N>
constexpr std::array<BytePattern, N> name_patterns(const std::array<std::string_view, N>& names) {
  std::array<BytePattern, N> patterns{};
  for (std::size_t i = 0; i < N; ++i) {
    for (const char c : names[i]) {
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') throw "a name that needs escaping";
    }
    char text[BytePattern::bytes] = {};
    if (names[i].size() >= BytePattern::bytes) throw "a name too long to match a word at a time";
    names[i].copy(text, names[i].size());
    text[names[i].size()] = '"';
    patterns[i] = byte_pattern(std::string_view(text, names[i].size() + 1));
  }
  return patterns;
}

/// Cursor over the bytes of one JSON document. Methods that read return false once reading has
/// failed; the first failure (a syntax error at its position, or the input's I/O error) is kept
/// and later ones are dropped, so after an I/O error the end-of-input errors it provokes do not
/// replace it. Holds a reference to the caller's reader, which must outlive it.
class JsonStream {
 public:
  static constexpr int eof = -1;

  explicit JsonStream(zelk_support::BufferedReader& input) : input_(input) {}

  /// The next byte without consuming it, or eof at the end of input or after a failed read.
  int peek() { return cur_ != end_ ? *cur_ : peek_slow(); }
  /// Consumes the byte that peek() has just returned.
  void bump() { ++cur_; }
  /// Skips white space, then peek().
  int peek_nonws() {
    if (cur_ != end_ && *cur_ > ' ') return *cur_;
    return skip_whitespace();
  }

  /// After a key: skips white space and consumes the colon.
  bool expect_colon() {
    if (cur_ != end_ && *cur_ == ':') [[likely]] {
      ++cur_;
      return true;
    }
    return expect_colon_slow();
  }
  /// With the opening bracket or brace of `kind` peeked: consumes it and sets `more` to whether
  /// an element follows, consuming the closer when none does. An element's first byte stays
  /// peeked; in an object it must be the opening quote of a key.
  bool first_element(JsonContainer kind, bool& more) {
    bump();
    const int c = peek_nonws();
    if (c == closer(kind)) {
      bump();
      more = false;
      return true;
    }
    if (c == eof || (kind == JsonContainer::Object && c != '"')) return no_first_element(kind, c);
    more = true;
    return true;
  }
  /// After an element of `kind`: consumes the closer (`more` false) or the comma before the next
  /// element (`more` true), whose first byte stays peeked as in first_element(). A comma before
  /// the closer fails with "trailing comma".
  bool next_element(JsonContainer kind, bool& more) {
    int c = peek_nonws();
    if (c == closer(kind)) {
      bump();
      more = false;
      return true;
    }
    if (c != ',') return no_separator(kind, c);
    bump();
    c = peek_nonws();
    if (c == closer(kind) || c == eof || (kind == JsonContainer::Object && c != '"')) {
      return no_element_after_comma(kind, c);
    }
    more = true;
    return true;
  }

  /// With the opening quote peeked: reads the string, keeping at most `cap` bytes of its
  /// unescaped text in `out` (cleared first); `truncated` tells whether any was dropped.
  bool read_string(std::string& out, std::size_t cap, bool& truncated);
  /// With the opening quote of a key peeked: reads it and sets `field` to its position among
  /// `names` (whose name_patterns() are `patterns`), or to -1 when it names none of them.
  /// `hint` is the likeliest position, tried first.
  bool read_key(std::span<const std::string_view> names, std::span<const BytePattern> patterns,
                std::size_t hint, int& field) {
    return match_in_place(patterns, hint, field) || read_key_slow(names, field);
  }
  /// With the opening quote peeked: when the string is exactly one of the names whose
  /// name_patterns() are `patterns` and the current fill holds BytePattern::bytes after the
  /// quote, consumes it and sets `field` to its position; else consumes nothing and returns
  /// false. Tries `hint` first, then the others in order. The fast path of nearly every key and
  /// width name.
  bool match_in_place(std::span<const BytePattern> patterns, std::size_t hint, int& field) {
    // A name has no quote or backslash, so a quote right after it closes the string.
    const unsigned char* start = cur_ + 1;
    if (end_ - start < static_cast<std::ptrdiff_t>(BytePattern::bytes)) return false;
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      const std::size_t i = k == 0 ? hint : k <= hint ? k - 1 : k;
      if (matches_at(start, patterns[i])) {
        cur_ = start + patterns[i].length;
        field = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  /// With the first byte of a number peeked: reads it. Numbers too large even for a double fail
  /// with "number out of range".
  bool read_number(JsonNumber& number) {
    std::uint64_t value = 0;
    if (short_integer(cur_, value)) [[likely]] {
      number = JsonNumber{JsonNumber::Kind::Unsigned, value, 0};
      return true;
    }
    return read_number_slow(&number);
  }

  // Matching a usual layout in place: the caller reads from a copy of cursor() with literal(),
  // byte() and short_integer(), which advance the copy or return false without crossing the end
  // of the fill, and commits with advance_to() once the whole layout has matched. Nothing is
  // consumed until then, so on a mismatch the general reader starts from the same byte. The
  // layout must hold no line feed.
  const unsigned char* cursor() const { return cur_; }
  /// Bytes of the input consumed so far.
  std::uint64_t position() const { return offset(); }
  void advance_to(const unsigned char* p) { cur_ = p; }
  /// The bytes of `pattern` at `p`.
  bool literal(const unsigned char*& p, const BytePattern& pattern) const {
    if (end_ - p < static_cast<std::ptrdiff_t>(BytePattern::bytes) || !matches_at(p, pattern)) {
      return false;
    }
    p += pattern.length;
    return true;
  }
  /// The byte `c` at `p`.
  bool byte(const unsigned char*& p, unsigned char c) const {
    if (p == end_ || *p != c) return false;
    ++p;
    return true;
  }
  /// A JSON integer of 1 to 7 digits at `p`, followed by a byte of the fill that does not go on
  /// with the number; `p` then points at that byte. Eight bytes are read at once.
  bool short_integer(const unsigned char*& p, std::uint64_t& value) const {
    if (end_ - p < 8) return false;
    // Per byte: its digit value when it is a digit, else a flag in its high nibble.
    const std::uint64_t digit_values = load_word(p) ^ 0x3030303030303030;
    const std::uint64_t non_digits =
        (digit_values | (digit_values + 0x0606060606060606)) & 0xF0F0F0F0F0F0F0F0;
    const int digits = std::countr_zero(non_digits) / 8;
    if (digits == 0 || digits == 8 || (p[0] == '0' && digits > 1)) return false;
    const unsigned char next = p[digits];
    if (next == '.' || (next | 0x20) == 'e') return false;
    value = eight_digits(digit_values << (64 - 8 * digits));
    p += digits;
    return true;
  }
  /// After the first letter of true, false or null: consumes the rest, given in `rest`.
  bool read_ident(std::string_view rest);
  /// Skips one well-formed value of any size or depth; nesting costs one bit per level.
  bool skip_value();

  /// Records `text` at the current position unless a failure is already kept; returns false.
  bool fail(std::string text) { return fail_at(std::move(text), 0); }
  /// As fail(), counting the byte that peek() has just returned as read.
  bool fail_at_peeked(std::string text) { return fail_at(std::move(text), 1); }
  bool failed() const { return error_.has_value(); }
  const std::optional<SnapshotReadError>& error() const { return error_; }

 private:
  static int closer(JsonContainer kind) { return kind == JsonContainer::Array ? ']' : '}'; }
  // The failures of first_element() and next_element(), with `c` peeked.
  [[gnu::cold]] bool no_first_element(JsonContainer kind, int c);
  [[gnu::cold]] bool no_separator(JsonContainer kind, int c);
  [[gnu::cold]] bool no_element_after_comma(JsonContainer kind, int c);
  bool expect_colon_slow();
  bool read_key_slow(std::span<const std::string_view> names, int& field);
  int peek_slow();
  int skip_whitespace();
  bool refill();
  bool fail_at(std::string text, std::uint64_t extra);
  bool read_string_body(std::string* out, std::size_t cap, bool& truncated);
  bool read_escape(std::string* out, std::size_t cap, bool& truncated);
  bool read_hex4(std::uint32_t& unit);
  bool read_utf8_sequence(std::string* out, std::size_t cap, bool& truncated);
  bool read_number_slow(JsonNumber* number);
  bool skip_string();
  static bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
  /// Eight bytes from `p` as a little-endian word, the order byte_pattern() packs.
  static std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return word;
  }
  static bool matches_at(const unsigned char* p, const BytePattern& pattern) {
    std::uint64_t differ = 0;
    for (std::size_t w = 0; w < BytePattern::words; ++w) {
      differ |= (load_word(p + 8 * w) ^ pattern.text[w]) & pattern.mask[w];
    }
    return differ == 0;
  }
  /// The number whose eight decimal digit values are the bytes of `values`, the first digit in
  /// the lowest byte (leading zero digits allowed); three multiplications instead of eight.
  static std::uint64_t eight_digits(std::uint64_t values) {
    values = values * 10 + (values >> 8);  // pairs of digits in bytes 0, 2, 4, 6
    values = ((values & 0x000000FF000000FF) * (100 + (1000000ULL << 32)) +
              ((values >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32))) >>
             32;
    return values & 0xFFFFFFFF;
  }
  std::uint64_t offset() const { return base_ + static_cast<std::uint64_t>(cur_ - begin_); }

  // Invariant: [begin_, end_) is the reader's last fill, none of it consumed in the reader yet;
  // cur_ is the next unread byte; base_ is the stream offset of begin_ and line_start_ the
  // offset of the first byte of the current line.
  zelk_support::BufferedReader& input_;  // the caller's
  const unsigned char* begin_ = nullptr;
  const unsigned char* cur_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint64_t base_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;
  bool read_failed_ = false;
  std::string key_;          // a key that needs unescaping or spans two fills
  std::string number_text_;  // digits of a number that is not a plain 64-bit integer
  std::optional<SnapshotReadError> error_;
};

}  // namespace zelk_codegen::exchange
