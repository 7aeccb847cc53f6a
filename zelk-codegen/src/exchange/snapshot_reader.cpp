// The snapshot reader: one reader per record type over the streaming JSON tokenizer, each taking
// the object or the array form of its record.
#include "zelk_codegen/exchange/snapshot_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/json_stream.h"
#include "zelk_support/check.h"
#include "zelk_support/debug.h"

namespace zelk_codegen::exchange {

std::string SnapshotReadError::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

namespace {

/// A record's field names in declared order (the array form's element order) and its texts in
/// messages.
template <std::size_t N>
struct RecordShape {
  std::array<std::string_view, N> fields;
  std::string_view type_text;    // "invalid type: ..., expected {}"
  std::string_view length_text;  // "invalid length n, expected {}"
  std::array<BytePattern, N> keys = name_patterns(fields);
};

constexpr RecordShape<3> snapshot_shape{{"schema_version", "tile_count", "phases"},
                                        "struct ExchangeScheduleSnapshot",
                                        "struct ExchangeScheduleSnapshot with 3 elements"};
constexpr RecordShape<2> problem_shape{{"phase", "transfers"},
                                       "struct ExchangeScheduleProblem",
                                       "struct ExchangeScheduleProblem with 2 elements"};
constexpr RecordShape<5> transfer_shape{
    {"source", "source_addresses", "destinations", "words", "width"},
    "struct ExchangeScheduleTransfer",
    "struct ExchangeScheduleTransfer with 5 elements"};
constexpr RecordShape<2> destination_shape{{"tile", "address"},
                                           "struct ExchangeScheduleDestination",
                                           "struct ExchangeScheduleDestination with 2 elements"};

constexpr std::array<std::string_view, 2> width_names{"Word32", "Paired64"};
constexpr std::array<BytePattern, 2> width_patterns = name_patterns(width_names);

// The pieces of a transfer in the layout that writers use: the object forms with the fields in
// declared order and no white space, as in
// {"source":1,"source_addresses":[311296],"destinations":[{"tile":2,"address":524288}],
//  "words":18,"width":"Word32"}
constexpr BytePattern transfer_source = byte_pattern(R"({"source":)");
constexpr BytePattern transfer_addresses = byte_pattern(R"(,"source_addresses":[)");
constexpr BytePattern transfer_destinations = byte_pattern(R"(],"destinations":[)");
constexpr BytePattern destination_tile = byte_pattern(R"({"tile":)");
constexpr BytePattern destination_address = byte_pattern(R"(,"address":)");
constexpr BytePattern transfer_words = byte_pattern(R"(],"words":)");
constexpr BytePattern transfer_word32 = byte_pattern(R"(,"width":"Word32"})");
constexpr BytePattern transfer_paired64 = byte_pattern(R"(,"width":"Paired64"})");

/// A floating-point value as messages show it: the shortest text that reads back to it, with
/// ".0" on whole numbers so that they do not look like integers.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

template <class T>
void store(std::vector<T>& out, std::vector<T>& items) {
  out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}
template <class T>
void store(SnapshotList<T>& out, const std::vector<T>& items) {
  out.assign(items.data(), items.data() + items.size());
}

class SnapshotParser {
 public:
  explicit SnapshotParser(JsonStream& in) : in_(in) {}

  /// One problem record, read from the stream's cursor.
  bool next_problem(ExchangeScheduleProblem& out) { return problem(out); }

  bool snapshot(ExchangeScheduleSnapshot& out) {
    return record(snapshot_shape, [&](std::size_t field) {
      switch (field) {
        case 0:
          return u32(out.schema_version);
        case 1:
          return u16(out.tile_count);
        default:
          return list(out.phases, problems_,
                      [&](ExchangeScheduleProblem& p) { return problem(p); });
      }
    });
  }

 private:
  bool problem(ExchangeScheduleProblem& out) {
    return record(problem_shape, [&](std::size_t field) {
      if (field == 0) return u32(out.phase);
      return list(out.transfers, transfers_,
                  [&](ExchangeScheduleTransfer& t) { return transfer(t); });
    });
  }

  bool transfer(ExchangeScheduleTransfer& out) {
    if (usual_transfer(out)) return true;
    return record(transfer_shape, [&](std::size_t field) {
      switch (field) {
        case 0:
          return u16(out.source);
        case 1:
          return list(out.source_addresses, addresses_, [&](std::uint32_t& a) { return u32(a); });
        case 2:
          return list(out.destinations, destinations_,
                      [&](ExchangeScheduleDestination& d) { return destination(d); });
        case 3:
          return u32(out.words);
        default:
          return width(out.width);
      }
    });
  }

  bool destination(ExchangeScheduleDestination& out) {
    return record(destination_shape, [&](std::size_t field) {
      if (field == 0) return u16(out.tile);
      return u32(out.address);
    });
  }

  /// A transfer in the writers' layout, matched in place with a cursor of its own: nearly every
  /// transfer has this layout, and the general reader's token-by-token steps through the
  /// stream's cursor cost most of the reading time. Consumes nothing and returns false on any
  /// other text, also near the end of a fill; the general reader then reads it from the same
  /// byte. On every text this accepts, the general reader reads the same values.
  bool usual_transfer(ExchangeScheduleTransfer& out) {
    const unsigned char* p = in_.cursor();
    std::uint64_t source = 0;
    if (!in_.literal(p, transfer_source) || !in_.short_integer(p, source) || source > 0xFFFF ||
        !in_.literal(p, transfer_addresses)) {
      return false;
    }
    // A short integer has at most 7 digits, so it always fits a u32.
    addresses_.clear();
    do {
      std::uint64_t address = 0;
      if (!in_.short_integer(p, address)) return false;
      addresses_.push_back(static_cast<std::uint32_t>(address));
    } while (in_.byte(p, ','));
    if (!in_.literal(p, transfer_destinations)) return false;
    destinations_.clear();
    do {
      std::uint64_t tile = 0;
      std::uint64_t address = 0;
      if (!in_.literal(p, destination_tile) || !in_.short_integer(p, tile) || tile > 0xFFFF ||
          !in_.literal(p, destination_address) || !in_.short_integer(p, address) ||
          !in_.byte(p, '}')) {
        return false;
      }
      destinations_.push_back(
          {static_cast<std::uint16_t>(tile), static_cast<std::uint32_t>(address)});
    } while (in_.byte(p, ','));
    std::uint64_t words = 0;
    if (!in_.literal(p, transfer_words) || !in_.short_integer(p, words)) return false;
    ExchangeItemWidth width = ExchangeItemWidth::Word32;
    if (!in_.literal(p, transfer_word32)) {
      if (!in_.literal(p, transfer_paired64)) return false;
      width = ExchangeItemWidth::Paired64;
    }
    in_.advance_to(p);
    out.source = static_cast<std::uint16_t>(source);
    store(out.source_addresses, addresses_);
    store(out.destinations, destinations_);
    out.words = static_cast<std::uint32_t>(words);
    out.width = width;
    return true;
  }

  /// Either form of a record; `field(i)` reads the value of field i in place.
  template <std::size_t N, class ReadField>
  bool record(const RecordShape<N>& shape, ReadField&& field) {
    const int c = in_.peek_nonws();
    if (c == '{') return object_form(shape, field);
    if (c == '[') return array_form(shape, field);
    return invalid_type(shape.type_text);
  }

  template <std::size_t N, class ReadField>
  bool object_form(const RecordShape<N>& shape, ReadField& field) {
    unsigned seen = 0;
    // Writers keep the declared order, so the field after the last one read comes next.
    std::size_t next = 0;
    bool more = false;
    if (!in_.first_element(JsonContainer::Object, more)) return false;
    while (more) {
      int index = -1;
      if (!in_.read_key(shape.fields, shape.keys, next, index)) return false;
      if (index < 0) {
        if (!in_.expect_colon() || !in_.skip_value()) return false;
      } else {
        const auto i = static_cast<std::size_t>(index);
        const unsigned bit = 1u << i;
        if ((seen & bit) != 0)
          return in_.fail(fmt::format("duplicate field `{}`", shape.fields[i]));
        seen |= bit;
        next = i + 1 < N ? i + 1 : 0;
        if (!in_.expect_colon() || !field(i)) return false;
      }
      if (!in_.next_element(JsonContainer::Object, more)) return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if ((seen & (1u << i)) == 0) {
        return in_.fail(fmt::format("missing field `{}`", shape.fields[i]));
      }
    }
    return true;
  }

  template <std::size_t N, class ReadField>
  bool array_form(const RecordShape<N>& shape, ReadField& field) {
    bool more = false;
    if (!in_.first_element(JsonContainer::Array, more)) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0 && !in_.next_element(JsonContainer::Array, more)) return false;
      if (!more) {
        return in_.fail(fmt::format("invalid length {}, expected {}", i, shape.length_text));
      }
      if (!field(i)) return false;
    }
    // All fields read: the closer must follow. Anything else is trailing characters, or a
    // trailing comma when a comma alone stands before the closer; the end of input, also after a
    // comma, leaves the list open.
    int c = in_.peek_nonws();
    if (c == ']') {
      in_.bump();
      return true;
    }
    if (c == JsonStream::eof) return in_.fail("EOF while parsing a list");
    if (c == ',') {
      in_.bump();
      c = in_.peek_nonws();
      if (c == JsonStream::eof) return in_.fail("EOF while parsing a list");
      if (c == ']') return in_.fail_at_peeked("trailing comma");
    }
    return in_.fail_at_peeked("trailing characters");
  }

  /// A list, read into `scratch` and then stored in `out` at its exact size: reading costs no
  /// regrowth of the record's lists, and `scratch` keeps its capacity for the next.
  template <class List, class ReadElement>
  bool list(List& out, std::vector<typename List::value_type>& scratch, ReadElement&& element) {
    if (in_.peek_nonws() != '[') return invalid_type("a sequence");
    bool more = false;
    if (!in_.first_element(JsonContainer::Array, more)) return false;
    if (!more) return true;
    scratch.clear();
    while (more) {
      if (!element(scratch.emplace_back())) return false;
      if (!in_.next_element(JsonContainer::Array, more)) return false;
    }
    store(out, scratch);
    return true;
  }

  bool u16(std::uint16_t& out) {
    std::uint64_t value = 0;
    if (!unsigned_integer(0xFFFF, "u16", value)) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!unsigned_integer(0xFFFFFFFF, "u32", value)) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  bool unsigned_integer(std::uint64_t max, std::string_view type, std::uint64_t& out) {
    const int c = in_.peek_nonws();
    if (c != '-' && (c < '0' || c > '9')) return invalid_type(type);
    JsonNumber number;
    if (!in_.read_number(number)) return false;
    if (number.kind == JsonNumber::Kind::Unsigned && number.magnitude <= max) [[likely]] {
      out = number.magnitude;
      return true;
    }
    return out_of_range(number, type);
  }

  [[gnu::cold]] bool out_of_range(const JsonNumber& number, std::string_view type) {
    switch (number.kind) {
      case JsonNumber::Kind::Unsigned:
        return in_.fail(
            fmt::format("invalid value: integer `{}`, expected {}", number.magnitude, type));
      case JsonNumber::Kind::Negative:
        return in_.fail(
            fmt::format("invalid value: integer `-{}`, expected {}", number.magnitude, type));
      case JsonNumber::Kind::Float:
        return in_.fail(fmt::format("invalid type: floating point `{}`, expected {}",
                                    float_text(number.value), type));
    }
    zelk_support::unreachable("JsonNumber has an unknown kind");
  }

  bool width(ExchangeItemWidth& out) {
    int c = in_.peek_nonws();
    if (c == '"') {
      return variant_name(out);
    }
    if (c != '{') {
      if (c == JsonStream::eof) return in_.fail("EOF while parsing a value");
      return in_.fail_at_peeked("expected value");
    }
    // A unit variant as an object: its name as the only key, with null.
    in_.bump();
    c = in_.peek_nonws();
    if (c == JsonStream::eof) return in_.fail("EOF while parsing an object");
    if (c == '}') return in_.fail_at_peeked("expected value");
    if (c != '"') return in_.fail_at_peeked("key must be a string");
    if (!variant_name(out) || !in_.expect_colon()) return false;
    c = in_.peek_nonws();
    if (c != 'n') return invalid_type("unit");
    in_.bump();
    if (!in_.read_ident("ull")) return false;
    c = in_.peek_nonws();
    if (c == '}') {
      in_.bump();
      return true;
    }
    if (c == JsonStream::eof) return in_.fail("EOF while parsing an object");
    return in_.fail_at_peeked("expected value");
  }

  bool variant_name(ExchangeItemWidth& out) {
    int index = -1;
    if (in_.match_in_place(width_patterns, 0, index)) {
      out = index == 0 ? ExchangeItemWidth::Word32 : ExchangeItemWidth::Paired64;
      return true;
    }
    bool truncated = false;
    if (!in_.read_string(text_, std::string::npos, truncated)) return false;
    if (text_ == width_names[0]) {
      out = ExchangeItemWidth::Word32;
    } else if (text_ == width_names[1]) {
      out = ExchangeItemWidth::Paired64;
    } else {
      // The name is the input's: its control characters show escaped, never act.
      return in_.fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`",
                                  zelk_support::shown_text(text_), width_names[0], width_names[1]));
    }
    return true;
  }

  /// Fails with "invalid type: {found}, expected {expected}", reading a scalar found to name it;
  /// a malformed one fails with its syntax message instead.
  [[gnu::cold]] bool invalid_type(std::string_view expected) {
    const int c = in_.peek_nonws();
    std::string found;
    switch (c) {
      case JsonStream::eof:
        return in_.fail("EOF while parsing a value");
      case 'n':
        in_.bump();
        if (!in_.read_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        in_.bump();
        if (!in_.read_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        in_.bump();
        if (!in_.read_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        bool truncated = false;
        if (!in_.read_string(text_, std::string::npos, truncated)) return false;
        found = "string ";
        zelk_support::write_debug_text(found, text_);
        break;
      }
      case '[':
        in_.bump();
        found = "sequence";
        break;
      case '{':
        in_.bump();
        found = "map";
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return in_.fail_at_peeked("expected value");
        JsonNumber number;
        if (!in_.read_number(number)) return false;
        switch (number.kind) {
          case JsonNumber::Kind::Unsigned:
            found = fmt::format("integer `{}`", number.magnitude);
            break;
          case JsonNumber::Kind::Negative:
            found = fmt::format("integer `-{}`", number.magnitude);
            break;
          case JsonNumber::Kind::Float:
            found = fmt::format("floating point `{}`", float_text(number.value));
            break;
        }
      }
    }
    return in_.fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  JsonStream& in_;    // the caller's
  std::string text_;  // a string value whose text a message may show
  // One scratch list per element type; lists of one type never nest.
  std::vector<ExchangeScheduleProblem> problems_;
  std::vector<ExchangeScheduleTransfer> transfers_;
  std::vector<std::uint32_t> addresses_;
  std::vector<ExchangeScheduleDestination> destinations_;
};

}  // namespace

namespace {

constexpr std::string_view usual_head_schema = R"({"schema_version":)";
constexpr std::string_view usual_head_tile_count = R"(,"tile_count":)";
constexpr std::string_view usual_head_phases = R"(,"phases":[)";
constexpr std::string_view usual_problem_start = R"({"phase":)";
constexpr std::size_t none = SIZE_MAX;

// The next byte of `in`, counted as read, or eof.
int take(JsonStream& in) {
  const int c = in.peek();
  if (c != JsonStream::eof) in.bump();
  return c;
}

bool usual_text(JsonStream& in, std::string_view text) {
  return std::ranges::all_of(text,
                             [&](char c) { return take(in) == static_cast<unsigned char>(c); });
}

// An integer written as JSON writers write it: no sign, no leading zero, no fraction or
// exponent (a comma follows, left unread), not above `max`.
bool usual_integer(JsonStream& in, std::uint64_t max, std::uint64_t& value) {
  value = 0;
  std::size_t digits = 0;
  bool leading_zero = false;
  for (int c = in.peek(); c >= '0' && c <= '9'; c = in.peek()) {
    if (digits == 0) leading_zero = c == '0';
    if (++digits > 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    in.bump();
  }
  return digits >= 1 && (!leading_zero || digits == 1) && value <= max && in.peek() == ',';
}

// What one piece read: the problems that start in its part of the text, in order.
struct SnapshotPiece {
  std::size_t start = none;  // where its first problem starts; none: no problem starts in it
  std::vector<ExchangeScheduleProblem> problems;
  std::size_t next = none;      // where the problem after its last one starts
  std::size_t list_end = none;  // or the offset of the bracket that closes the list
  bool failed = false;
};

// Where the first opening of a usual problem record in [from, to) of the file starts, or none.
std::size_t first_problem_opening(int fd, std::size_t from, std::size_t to) {
  auto input = zelk_support::BufferedReader::reading_at(fd, from);
  std::string window;  // the bytes of the last fill and the few before it
  std::size_t window_start = from;
  for (;;) {
    auto bytes = input.fill();
    if (!bytes || bytes->empty()) return none;
    // Keep what could begin an opening that the next fill ends.
    const std::size_t kept = std::min(window.size(), usual_problem_start.size() - 1);
    window_start += window.size() - kept;
    window.erase(0, window.size() - kept);
    window.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    input.consume(bytes->size());
    const std::size_t found = window.find(usual_problem_start);
    if (found != std::string::npos) {
      const std::size_t at = window_start + found;
      return at < to ? at : none;
    }
    if (window_start + window.size() >= to + usual_problem_start.size()) return none;
  }
}

// Reads the problems that start in [from, to) of the file: the first at `first`, or else at the
// first opening of a usual problem record in the part; each one up to the separator after it.
void read_piece(int fd, std::size_t first, std::size_t from, std::size_t to, SnapshotPiece& piece) {
  const std::size_t at = first != none ? first : first_problem_opening(fd, from, to);
  if (at == none) return;
  piece.start = at;
  auto input = zelk_support::BufferedReader::reading_at(fd, at);
  JsonStream in(input);
  SnapshotParser parser(in);
  for (;;) {
    ExchangeScheduleProblem problem;
    if (!parser.next_problem(problem) || in.failed()) {
      piece.failed = true;
      return;
    }
    piece.problems.push_back(std::move(problem));
    const int c = in.peek_nonws();
    if (c == ']') {
      piece.list_end = at + in.position();
      return;
    }
    if (c != ',') {
      piece.failed = true;
      return;
    }
    in.bump();
    in.peek_nonws();
    if (in.failed()) {
      piece.failed = true;
      return;
    }
    const std::size_t next = at + in.position();
    if (next >= to) {
      piece.next = next;
      return;
    }
  }
}

}  // namespace

std::optional<ExchangeScheduleSnapshot> read_snapshot_in_pieces(int fd, std::uint64_t size,
                                                                std::size_t pieces,
                                                                const SnapshotPieceRunner& run) {
  ExchangeScheduleSnapshot snapshot;
  std::size_t first = 0;
  {
    auto input = zelk_support::BufferedReader::reading_at(fd, 0);
    JsonStream in(input);
    std::uint64_t schema_version = 0;
    std::uint64_t tile_count = 0;
    if (!usual_text(in, usual_head_schema) || !usual_integer(in, 0xFFFFFFFF, schema_version) ||
        !usual_text(in, usual_head_tile_count) || !usual_integer(in, 0xFFFF, tile_count) ||
        !usual_text(in, usual_head_phases) || in.peek_nonws() != '{' || in.failed()) {
      return std::nullopt;
    }
    snapshot.schema_version = static_cast<std::uint32_t>(schema_version);
    snapshot.tile_count = static_cast<std::uint16_t>(tile_count);
    first = in.position();
  }
  if (first >= size) return std::nullopt;

  // Pieces of equal length from the first problem on. A problem belongs to the piece in which
  // it starts; each piece finds its first one by the writers' opening of a problem record.
  const std::size_t length = size - first;
  pieces = std::clamp<std::size_t>(pieces, 1, length);
  std::vector<SnapshotPiece> read(pieces);
  run(pieces, [&](std::size_t i) {
    const std::size_t from = first + length / pieces * i;
    const std::size_t to = i + 1 == pieces ? size : first + length / pieces * (i + 1);
    read_piece(fd, i == 0 ? first : none, from, to, read[i]);
  });

  // The pieces hold what one reading from the start holds only if each one starts where the
  // one before it stopped; an opening found inside a problem breaks the chain.
  std::size_t expected = first;
  std::size_t list_end = none;
  std::size_t count = 0;
  for (const SnapshotPiece& piece : read) {
    if (piece.failed) return std::nullopt;
    if (piece.start == none) continue;
    if (list_end != none || piece.start != expected) return std::nullopt;
    count += piece.problems.size();
    if (piece.list_end != none) {
      list_end = piece.list_end;
    } else {
      expected = piece.next;
    }
  }
  if (list_end == none) return std::nullopt;
  {
    // After the list: the object's end and white space, up to the end of the file.
    auto input = zelk_support::BufferedReader::reading_at(fd, list_end + 1);
    JsonStream in(input);
    if (in.peek_nonws() != '}') return std::nullopt;
    in.bump();
    if (in.peek_nonws() != JsonStream::eof || in.failed() || list_end + 1 + in.position() != size) {
      return std::nullopt;
    }
  }
  snapshot.phases.reserve(count);
  for (SnapshotPiece& piece : read) {
    for (auto& problem : piece.problems) snapshot.phases.push_back(std::move(problem));
  }
  return snapshot;
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(
    zelk_support::BufferedReader& input) {
  JsonStream in(input);
  ExchangeScheduleSnapshot snapshot;
  if (SnapshotParser(in).snapshot(snapshot)) {
    if (in.peek_nonws() != JsonStream::eof) in.fail_at_peeked("trailing characters");
  }
  if (in.failed()) return std::unexpected(*in.error());
  return snapshot;
}

}  // namespace zelk_codegen::exchange
