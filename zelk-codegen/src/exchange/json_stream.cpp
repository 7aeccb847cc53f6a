// The slow paths of the JSON tokenizer: refills, white space, strings, numbers and skipping.
#include "exchange/json_stream.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "zelk_support/utf8.h"

namespace zelk_codegen::exchange {
namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
// Everything else takes the slow path (escapes, control bytes, multi-byte UTF-8).
constexpr std::array<bool, 256> plain_string_bytes = [] {
  std::array<bool, 256> plain{};
  // The bound takes in 0x7F, which JSON allows unescaped; only bytes below 0x20 count as control
  // bytes. Entries for 0x80 and up stay false.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Enough for every field name; a longer key names no field, so its tail need not be kept.
constexpr std::size_t key_cap = 64;

// Adds at most the bytes that still fit under `cap`; a null `out` means the text is being skipped.
// With a cap of 64 and 60 bytes held, 10 more bytes keep 4 and set `truncated`. The string must
// not already exceed `cap`, or the room would wrap; clearing it first and clipping every addition
// ensures that.
void append(std::string* out, std::size_t cap, bool& truncated, const unsigned char* bytes,
            std::size_t n) {
  if (out == nullptr) return;
  const std::size_t room = cap - out->size();
  if (n > room) {
    truncated = true;
    n = room;
  }
  out->append(reinterpret_cast<const char*>(bytes), n);
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* eof_inside(JsonContainer kind) {
  return kind == JsonContainer::Array ? "EOF while parsing a list" : "EOF while parsing an object";
}

// strtod follows the process locale's decimal point; JSON always uses '.'.
double parse_double(const std::string& text) {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

int JsonStream::peek_slow() { return refill() ? *cur_ : eof; }

// Call this only when the current buffer is used up, since the whole of it is handed back to the
// input. Returns false both at the end of the input and after a read failure; a failure is
// remembered, so the input is not asked again.
bool JsonStream::refill() {
  if (read_failed_) return false;
  const auto used = static_cast<std::size_t>(end_ - begin_);
  input_.consume(used);
  // Keeps count of the bytes in earlier buffers, so that positions stay absolute across refills.
  base_ += used;
  begin_ = cur_ = end_ = nullptr;
  auto bytes = input_.fill();
  if (!bytes) {
    read_failed_ = true;
    // A read failure has no place in the text, hence line and column 0. Storing it now matters:
    // the caller sees only an end of input, and its own EOF message then finds an error already
    // set.
    if (!error_) error_ = SnapshotReadError{bytes.error().message(), 0, 0};
    return false;
  }
  begin_ = cur_ = bytes->data();
  end_ = begin_ + bytes->size();
  return cur_ != end_;
}

bool JsonStream::fail_at(std::string text, std::uint64_t extra) {
  // The first error wins. The column counts from the start of the line, with `extra` added: a line
  // starting at offset 100, a position of 112 and an extra of 1 give column 13.
  if (!error_) error_ = SnapshotReadError{std::move(text), line_, offset() - line_start_ + extra};
  return false;
}

// Returns the next byte that is not white space without consuming it, or `eof`.
int JsonStream::skip_whitespace() {
  for (;;) {
    while (cur_ != end_) {
      const unsigned char c = *cur_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++cur_;
      } else if (c == '\n') {
        ++cur_;
        ++line_;
        // Taken after the newline is consumed, so columns count from the first byte of the new
        // line.
        line_start_ = offset();
      } else {
        return c;
      }
    }
    if (!refill()) return eof;
  }
}

bool JsonStream::no_first_element(JsonContainer kind, int c) {
  if (c == eof) return fail(eof_inside(kind));
  return fail_at_peeked("key must be a string");
}

bool JsonStream::no_separator(JsonContainer kind, int c) {
  if (c == eof) return fail(eof_inside(kind));
  return fail_at_peeked(kind == JsonContainer::Array ? "expected `,` or `]`"
                                                     : "expected `,` or `}`");
}

bool JsonStream::no_element_after_comma(JsonContainer kind, int c) {
  if (c == eof) return fail("EOF while parsing a value");
  // Tested before the general message, so that a closer right after a comma is reported as the
  // stray comma it reveals.
  if (c == closer(kind)) return fail_at_peeked("trailing comma");
  return fail_at_peeked("key must be a string");
}

bool JsonStream::expect_colon_slow() {
  const int c = peek_nonws();
  if (c == ':') {
    bump();
    return true;
  }
  if (c == eof) return fail("EOF while parsing an object");
  return fail_at_peeked("expected `:`");
}

// The caller has already consumed the first letter and passes the remainder, such as "rue". The
// byte after the word is not looked at and is left for the next read.
bool JsonStream::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    const int c = peek();
    if (c == eof) return fail("EOF while parsing a value");
    if (c != static_cast<unsigned char>(expected)) return fail_at_peeked("expected ident");
    bump();
  }
  return true;
}

bool JsonStream::read_string(std::string& out, std::size_t cap, bool& truncated) {
  out.clear();
  truncated = false;
  // Consumes the opening quote, which the caller must already have seen.
  bump();
  return read_string_body(&out, cap, truncated);
}

bool JsonStream::skip_string() {
  bool truncated = false;
  bump();
  return read_string_body(nullptr, 0, truncated);
}

// An unknown key is not an error: it returns true with `field` at -1. False means that the string
// itself was malformed.
bool JsonStream::read_key_slow(std::span<const std::string_view> names, int& field) {
  bool truncated = false;
  if (!read_string(key_, key_cap, truncated)) return false;
  field = -1;
  // A cut key holds only its first 64 bytes, which must not be taken for a field name.
  if (truncated) return true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key_) field = static_cast<int>(i);
  }
  return true;
}

// Copies runs of plain bytes in one step and stops only for a quote, an escape, a control byte, a
// multi-byte character or the end of the buffer. It expects the opening quote to be consumed and
// consumes the closing one.
bool JsonStream::read_string_body(std::string* out, std::size_t cap, bool& truncated) {
  for (;;) {
    const unsigned char* p = cur_;
    while (p != end_ && plain_string_bytes[*p]) ++p;
    // The run must be copied before a refill, which gives up the buffer it points into.
    append(out, cap, truncated, cur_, static_cast<std::size_t>(p - cur_));
    cur_ = p;
    if (p == end_) {
      if (!refill()) return fail("EOF while parsing a string");
      continue;
    }
    const unsigned char c = *p;
    if (c == '"') {
      bump();
      return true;
    }
    if (c == '\\') {
      bump();
      if (!read_escape(out, cap, truncated)) return false;
    } else if (c < 0x20) {
      return fail_at_peeked("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (!read_utf8_sequence(out, cap, truncated)) {
      return false;
    }
  }
}

// Entered with the backslash already consumed. Each peek may refill, so an escape can be split
// between two buffers.
bool JsonStream::read_escape(std::string* out, std::size_t cap, bool& truncated) {
  const int c = peek();
  if (c == eof) return fail("EOF while parsing a string");
  bump();
  unsigned char decoded;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      decoded = static_cast<unsigned char>(c);
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      std::uint32_t unit = 0;
      if (!read_hex4(unit)) return false;
      // A trailing surrogate cannot open a pair, so it is refused before anything is decoded.
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
      std::uint32_t code = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A leading surrogate counts only with a trailing one in the very next escape.
        for (const int expected : {'\\', 'u'}) {
          const int next = peek();
          if (next == eof) return fail("EOF while parsing a string");
          if (next != expected) return fail_at_peeked("lone leading surrogate in hex escape");
          bump();
        }
        std::uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        // Each half supplies ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      unsigned char utf8[4];
      std::size_t n;
      // Encodes the code point as UTF-8 in the shortest form. 0xE9 takes the two-byte branch and
      // gives C3 A9. Surrogates have been refused or combined by now, so the three-byte branch
      // never sees one.
      if (code < 0x80) {
        utf8[0] = static_cast<unsigned char>(code);
        n = 1;
      } else if (code < 0x800) {
        utf8[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        utf8[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 2;
      } else if (code < 0x10000) {
        utf8[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        utf8[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        utf8[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 3;
      } else {
        utf8[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        utf8[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        utf8[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        utf8[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 4;
      }
      append(out, cap, truncated, utf8, n);
      return true;
    }
    default:
      return fail("invalid escape");
  }
  append(out, cap, truncated, &decoded, 1);
  return true;
}

bool JsonStream::read_hex4(std::uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = peek();
    if (c == eof) return fail("EOF while parsing a string");
    const int digit = hex_value(c);
    if (digit < 0) return fail_at_peeked("unexpected end of hex escape");
    bump();
    // Each digit shifts the earlier ones up by four bits, so "00e9" ends as 0xE9. Exactly four
    // digits are read.
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool JsonStream::read_utf8_sequence(std::string* out, std::size_t cap, bool& truncated) {
  // Only bytes of 0x80 and up come here, so a length of 1 never does.
  const zelk_support::Utf8Lead lead = zelk_support::utf8_leads[*cur_];
  if (lead.length == 0) return fail_at_peeked("invalid unicode code point");
  // The lead byte is copied out before moving on, because reading the next byte may replace the
  // buffer in the middle of the sequence.
  unsigned char bytes[4] = {*cur_};
  bump();
  for (std::size_t i = 1; i < lead.length; ++i) {
    const int c = peek();
    if (c == eof) return fail("EOF while parsing a string");
    bytes[i] = static_cast<unsigned char>(c);
    // In UTF-8 the range of the second byte depends on the lead: after E0 it is A0 to BF, which
    // shuts out overlong forms. Later bytes need only be continuation bytes.
    const bool fits = i == 1 ? bytes[i] >= lead.second_low && bytes[i] <= lead.second_high
                             : zelk_support::is_utf8_continuation(bytes[i]);
    if (!fits) return fail_at_peeked("invalid unicode code point");
    bump();
  }
  append(out, cap, truncated, bytes, lead.length);
  return true;
}

// Checks the grammar byte by byte while adding up the integer part, then picks the kind of number.
// A null `number` means the value is being skipped.
bool JsonStream::read_number_slow(JsonNumber* number) {
  // The text is kept only for a number whose value is wanted and is not a plain integer; a
  // skipped number costs no memory whatever its length.
  number_text_.clear();
  auto take = [&](int c) {
    if (number != nullptr) number_text_.push_back(static_cast<char>(c));
    bump();
  };
  auto digits = [&](int c) {
    while (is_digit(static_cast<unsigned char>(c))) {
      take(c);
      c = peek();
    }
    return c;
  };
  bool negative = false;
  int c = peek();
  if (c == '-') {
    negative = true;
    take(c);
    c = peek();
  }
  if (c == eof) return fail("EOF while parsing a value");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (c == '0') {
    take(c);
    c = peek();
    // A leading zero must stand alone, so "01" is refused while "0.1" and "0" go on.
    if (c != eof && is_digit(static_cast<unsigned char>(c)))
      return fail_at_peeked("invalid number");
  } else if (c != eof && is_digit(static_cast<unsigned char>(c))) {
    while (c != eof && is_digit(static_cast<unsigned char>(c))) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so the sum never wraps. With 1844674407370955161 held, a digit
      // 5 still fits the 64-bit maximum and a 6 does not. After an overflow the loop goes on,
      // because the remaining digits are still needed for the text.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      take(c);
      c = peek();
    }
  } else {
    return fail_at_peeked("invalid number");
  }
  // An integer too large for 64 bits is not an error but is read as a double.
  bool is_float = overflow;
  if (c == '.') {
    is_float = true;
    take(c);
    c = peek();
    if (c == eof) return fail("EOF while parsing a value");
    // At least one digit must follow the point, so "1." is refused.
    if (!is_digit(static_cast<unsigned char>(c))) return fail_at_peeked("invalid number");
    c = digits(c);
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    take(c);
    c = peek();
    if (c == '+' || c == '-') {
      take(c);
      c = peek();
    }
    if (c == eof) return fail("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(c))) return fail_at_peeked("invalid number");
    digits(c);
  }
  // A skipped number has had its grammar checked but not its range, so 1e999 passes here and fails
  // only when its value is wanted.
  if (number == nullptr) return true;
  // -0 and integers below the 64-bit signed range are not integers of the format's kind.
  constexpr std::uint64_t negative_limit = std::uint64_t{1} << 63;
  if (!is_float && !negative) {
    *number = JsonNumber{JsonNumber::Kind::Unsigned, magnitude, 0};
    return true;
  }
  // The magnitude is stored without its sign. The limit itself is allowed, as -9223372036854775808
  // is the lowest signed 64-bit value.
  if (!is_float && magnitude != 0 && magnitude <= negative_limit) {
    *number = JsonNumber{JsonNumber::Kind::Negative, magnitude, 0};
    return true;
  }
  const double value = parse_double(number_text_);
  // `strtod_l` returns infinity for a number too large for a double, such as 1e400. One too small
  // becomes zero or a denormal and is accepted.
  if (std::isinf(value)) return fail("number out of range");
  *number = JsonNumber{JsonNumber::Kind::Float, 0, value};
  return true;
}

// Skips one complete value of any kind, checking its syntax on the way. It loops instead of
// recursing, so deep nesting does not use up the call stack.
bool JsonStream::skip_value() {
  // One bit per open container, set for an object: 100,000 levels cost 12.5 KB, not a stack.
  std::vector<std::uint64_t> objects;
  std::uint64_t depth = 0;
  auto push = [&](bool object) {
    const std::size_t word = static_cast<std::size_t>(depth / 64);
    const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    // Depth grows by one at a time, so at most one new word is needed. Words are kept when
    // containers close and are used again.
    if (word == objects.size()) objects.push_back(0);
    // The bit is cleared for an array as well, since a closed object at the same depth may have
    // left it set. Depth 70 is bit 6 of word 1.
    objects[word] = object ? objects[word] | bit : objects[word] & ~bit;
    ++depth;
  };
  auto top_is_object = [&] {
    const std::uint64_t top = depth - 1;
    return (objects[static_cast<std::size_t>(top / 64)] >> (top % 64) & 1) != 0;
  };
  bool more = false;
  for (;;) {
    // A value is due.
    const int c = peek_nonws();
    switch (c) {
      case eof:
        return fail("EOF while parsing a value");
      case '{':
        if (!first_element(JsonContainer::Object, more)) return false;
        // An empty container is already a finished value, so it is never pushed and goes straight
        // to the closing loop.
        if (!more) break;
        // In an object, the first key and its colon are passed here, so the next turn of the loop
        // starts at the member's value.
        if (!skip_string() || !expect_colon()) return false;
        push(true);
        continue;
      case '[':
        if (!first_element(JsonContainer::Array, more)) return false;
        if (!more) break;
        push(false);
        continue;
      case '"':
        if (!skip_string()) return false;
        break;
      case 't':
        bump();
        if (!read_ident("rue")) return false;
        break;
      case 'f':
        bump();
        if (!read_ident("alse")) return false;
        break;
      case 'n':
        bump();
        if (!read_ident("ull")) return false;
        break;
      default:
        if (c != '-' && !is_digit(static_cast<unsigned char>(c))) {
          return fail_at_peeked("expected value");
        }
        if (!read_number_slow(nullptr)) return false;
        break;
    }
    // A value has ended: close containers until one goes on with another value.
    for (;;) {
      // With no container open, the value that just ended is the one the caller asked to skip.
      if (depth == 0) return true;
      const bool object = top_is_object();
      if (!next_element(object ? JsonContainer::Object : JsonContainer::Array, more)) return false;
      if (!more) {
        // The closed container was itself a value in its parent, so the parent is examined next.
        // In [[1]] both levels close here one after the other.
        --depth;
        continue;
      }
      if (object && (!skip_string() || !expect_colon())) return false;
      // Leaves only the inner loop; the outer one then reads the value that follows.
      break;
    }
  }
}

}  // namespace zelk_codegen::exchange
