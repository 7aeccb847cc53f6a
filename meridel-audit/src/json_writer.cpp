// Compact JSON text of a JsonValue.
#include "json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "zelk_support/check.h"
#include "zelk_support/utf8.h"

namespace meridel_audit {
namespace {

constexpr std::size_t initial_capacity = 128;
// A report's first block: a few pages, so that small reports map once.
constexpr std::size_t initial_report_bytes = std::size_t{64} << 10;

// Null stands for a text that has mapped nothing yet or was moved from.
void unmap(char* data, std::size_t capacity) {
  if (data != nullptr) ::munmap(data, capacity);
}

// Which bytes a JSON string cannot hold as they are.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Copies stretches of plain bytes whole and breaks them only at an escape. For a"b, the quote at
// index 1 flushes a, sets run to 2 and adds the escape; the final append brings b.
void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_unsigned(std::string& out, std::uint64_t n) {
  std::array<char, 20> digits;  // 2^64 - 1 has 20 decimal digits
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  zelk_support::check(ec == std::errc(), "a u64 fits in 20 decimal digits");
  // to_chars adds no terminator, so the length comes from end.
  out.append(digits.data(), end);
}

// Appends to the caller's string while walking the value recursively. After an error the string
// holds a partial text, which the caller must discard.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  std::expected<void, JsonWriteError> write(const JsonValue& value, std::size_t depth) {
    const auto& storage = value.storage();
    // The case numbers are positions in JsonValue::Storage, so reordering its alternatives means
    // renumbering the cases here.
    switch (storage.index()) {
      case 0:
        out_ += "null";
        return {};
      case 1:
        out_ += std::get<bool>(storage) ? "true" : "false";
        return {};
      case 2:
        write_unsigned(out_, std::get<std::uint64_t>(storage));
        return {};
      case 3:
        return write_text(std::get<std::string>(storage));
      case 4: {
        // depth counts the containers around this one, starting at 0. 128 nested containers pass
        // at depths 0 to 127 and the next is refused; scalars are not limited.
        if (depth >= JsonWriteError::max_depth) return std::unexpected(JsonWriteError::too_deep());
        out_.push_back('[');
        bool first = true;
        for (const auto& element : std::get<JsonArray>(storage)) {
          if (!first) out_.push_back(',');
          first = false;
          auto written = write(element, depth + 1);
          if (!written) return written;
        }
        out_.push_back(']');
        return {};
      }
      case 5: {
        if (depth >= JsonWriteError::max_depth) return std::unexpected(JsonWriteError::too_deep());
        out_.push_back('{');
        bool first = true;
        // The map iterates in ascending key order, which gives the output its byte order without a
        // sort.
        for (const auto& [key, member] : std::get<JsonObject>(storage)) {
          if (!first) out_.push_back(',');
          first = false;
          auto key_written = write_text(key);
          if (!key_written) return key_written;
          out_.push_back(':');
          auto written = write(member, depth + 1);
          if (!written) return written;
        }
        out_.push_back('}');
        return {};
      }
    }
    zelk_support::unreachable("JsonValue holds an unknown alternative");
  }

 private:
  // Values and keys both pass through here. The check runs before anything is written;
  // write_string then treats only ASCII bytes specially, so multi-byte characters go through
  // unchanged.
  std::expected<void, JsonWriteError> write_text(std::string_view text) {
    if (!zelk_support::is_valid_utf8(text)) return std::unexpected(JsonWriteError::invalid_utf8());
    write_string(out_, text);
    return {};
  }

  std::string& out_;  // the caller's
};

}  // namespace

// The source is left null and empty, so the mapping has one owner and is unmapped once. A
// moved-from text can be appended to again and maps a new block.
ReportText::ReportText(ReportText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReportText& ReportText::operator=(ReportText&& other) noexcept {
  // Without this test, self-assignment would unmap the very pages it is about to keep.
  if (this != &other) {
    unmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReportText::~ReportText() { unmap(data_, capacity_); }

void ReportText::append(std::string_view text) {
  // Also keeps memcpy away from a null data_ when nothing has been mapped yet.
  if (text.empty()) return;
  // Since size_ never exceeds capacity_, the subtraction cannot wrap.
  if (text.size() > capacity_ - size_) {
    // Pages of its own, moved by mremap as they grow, whatever allocator the process uses: the
    // text is neither copied nor resident twice, as it would be when a std::string doubles.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The first short append gets 65536 bytes, and one more byte on a full block asks for 131072.
    // Appending 200000 bytes to a full 65536 needs 265536, more than double, which 4096-byte pages
    // round up to 266240.
    std::size_t room = std::max({size_ + text.size(), 2 * capacity_, initial_report_bytes});
    if (room < size_ + text.size()) throw std::bad_alloc();
    room = (room + page - 1) / page * page;
    // mremap may move the block, so views taken earlier can dangle after an append, and text must
    // not point into this report.
    void* block = data_ == nullptr
                      ? ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0)
                      : ::mremap(data_, capacity_, room, MREMAP_MAYMOVE);
    // Thrown before the members change, so the text written so far stays intact and owned.
    if (block == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = room;
  }
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

std::string JsonWriteError::message() const {
  switch (kind_) {
    case Kind::InvalidUtf8:
      return "JSON string is not valid UTF-8";
    case Kind::TooDeep:
      return "JSON value is nested more than " + std::to_string(max_depth) + " levels deep";
  }
  zelk_support::unreachable("JsonWriteError has an unknown kind");
}

std::expected<std::string, JsonWriteError> write_compact_json(const JsonValue& value) {
  std::string out;
  out.reserve(initial_capacity);
  // The outermost value starts at depth 0. On failure the partial text in out is dropped and only
  // the error is returned.
  auto written = Writer(out).write(value, 0);
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace meridel_audit
