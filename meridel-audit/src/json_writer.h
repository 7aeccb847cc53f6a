// JSON values as the tool's reports need them, and their compact text form.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meridel_audit {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
/// Keys in ascending byte order (std::string compares its chars as unsigned bytes), which is the
/// order the writer emits them in.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

/// A JSON value: null, a boolean, an unsigned 64-bit integer, a string, an array or an object.
/// Signed integers and floating-point numbers are not representable, so a report cannot hold a
/// sign, a fraction or an exponent.
class JsonValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::string, JsonArray, JsonObject>;

  JsonValue() = default;  ///< null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : storage_(b) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) JsonValue(T n) : storage_(std::uint64_t{n}) {}
  /// Deleted so that a negative count cannot slip in through a conversion.
  template <std::signed_integral T>
  JsonValue(T) = delete;
  JsonValue(std::string s) : storage_(std::move(s)) {}
  JsonValue(std::string_view s) : storage_(std::string(s)) {}
  /// Without this a string literal would convert to bool.
  JsonValue(const char* s) : storage_(std::string(s)) {}
  JsonValue(JsonArray a) : storage_(std::move(a)) {}
  JsonValue(JsonObject o) : storage_(std::move(o)) {}

  const Storage& storage() const { return storage_; }
  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage storage_;
};

/// Why a value has no JSON text. The tool's reports never produce either kind.
class JsonWriteError {
 public:
  enum class Kind : std::uint8_t { InvalidUtf8, TooDeep };
  /// Arrays and objects nested deeper than this are refused rather than risk the stack.
  static constexpr std::size_t max_depth = 128;

  static JsonWriteError invalid_utf8() { return JsonWriteError(Kind::InvalidUtf8); }
  static JsonWriteError too_deep() { return JsonWriteError(Kind::TooDeep); }
  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const JsonWriteError&, const JsonWriteError&) = default;

 private:
  explicit JsonWriteError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

/// The text of a report that may run to gigabytes, written piece by piece. Its pages are mapped
/// for it alone and grow by remapping: growing never copies the text and never holds it twice,
/// so a report costs the memory of its bytes and little more. Move-only.
class ReportText {
 public:
  ReportText() = default;
  ReportText(ReportText&& other) noexcept;
  ReportText& operator=(ReportText&& other) noexcept;
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;
  ~ReportText();

  std::string_view view() const { return {data_, size_}; }
  /// Appends `text`; amortised O(size of `text`), the room doubling as it fills. Throws
  /// std::bad_alloc when memory is exhausted, as a growing std::string would.
  void append(std::string_view text);

 private:
  // Invariant: data_ is null or a mapping of capacity_ bytes (whole pages); size_ <= capacity_.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// The compact JSON text of `value`: no white space, integers in decimal, object keys in byte
/// order, strings with '"', '\\' and control characters escaped (\b \f \n \r \t, otherwise
/// \u00xx in lower-case hex) and everything else, non-ASCII included, as is. Fails with
/// InvalidUtf8 when a string or key is not UTF-8, TooDeep when nesting exceeds max_depth.
/// One pass; the text buffer starts at 128 bytes and doubles as needed.
[[nodiscard]] std::expected<std::string, JsonWriteError> write_compact_json(const JsonValue& value);

}  // namespace meridel_audit
