// A streaming JSON tokenizer over a BufferedReader: it hands out bytes, strings, numbers and
// well-formed skipped values without ever holding more than one buffer of input.
#pragma once

#include <cstddef>
#include <cstdint>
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
  /// With the opening quote peeked: reads the string, keeping at most `cap` bytes of its
  /// unescaped text in `out` (cleared first); `truncated` tells whether any was dropped.
  bool read_string(std::string& out, std::size_t cap, bool& truncated);
  /// With the opening quote of a key peeked: reads it and sets `field` to its position among
  /// `names`, or to -1 when it names none of them.
  bool read_key(std::span<const std::string_view> names, int& field) {
    return match_in_place(names, field) || read_key_slow(names, field);
  }
  /// With the opening quote peeked: when the string is exactly one of `names` (plain ASCII)
  /// inside the current fill, consumes it and sets `field` to its position; else consumes
  /// nothing and returns false. The fast path of nearly every key and width name.
  bool match_in_place(std::span<const std::string_view> names, int& field) {
    // A name has no quote or backslash, so a quote right after it closes the string.
    const unsigned char* start = cur_ + 1;
    const auto available = static_cast<std::size_t>(end_ - start);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string_view name = names[i];
      if (available <= name.size() || start[name.size()] != '"') continue;
      std::size_t k = 0;
      while (k != name.size() && start[k] == static_cast<unsigned char>(name[k])) ++k;
      if (k == name.size()) {
        cur_ = start + name.size() + 1;
        field = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  /// With the first byte of a number peeked: reads it. Numbers too large even for a double fail
  /// with "number out of range".
  bool read_number(JsonNumber& number) {
    // Fast path for the common case: a plain integer of at most 19 digits (so it cannot
    // overflow) that ends inside the buffer.
    const unsigned char* p = cur_;
    const unsigned char* limit = end_ - p > 19 ? p + 19 : end_;
    std::uint64_t value = 0;
    while (p != limit && is_digit(*p)) value = value * 10 + (*p++ - '0');
    if (p != cur_ && p != end_ && !is_digit(*p) && *p != '.' && (*p | 0x20) != 'e' &&
        (*cur_ != '0' || p == cur_ + 1)) {
      cur_ = p;
      number = JsonNumber{JsonNumber::Kind::Unsigned, value, 0};
      return true;
    }
    return read_number_slow(&number);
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
