// Display texts and causes of PackageError.
#include "zelk_package/package_error.h"

#include <fmt/format.h>

#include <utility>

#include "zelk_support/check.h"
#include "zelk_support/debug.h"

namespace zelk_package {

namespace {

// Builds PackageError values, one factory per kind, and renders them three ways: message() gives a
// full line prefixed by kind, causes() gives the detail without that prefix, and debug() gives a
// structured form. A factory sets the kind and the single payload field that kind uses (text_,
// value_ or utf8_), and the renderers switch on kind_ to read the same field back. A new kind
// therefore needs a factory and a case in each of the three switches that agree on the field.
std::string schema_enum_text(std::uint32_t value) {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.", value);
}

}  // namespace

// A set error_len means bytes that cannot become a character; an unset one means the text stops
// inside a character. The text "ab" followed by byte 0xFF has valid_up_to 2 and error_len 1, so it
// reads "1 bytes from index 2".
std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

PackageError PackageError::capnp(std::string description) {
  PackageError e{Kind::Capnp};
  e.text_ = std::move(description);
  return e;
}

PackageError PackageError::io(zelk_support::IoError error) {
  PackageError e{Kind::Io};
  // Shares value_ with schema_enum, hence the cast to unsigned; message() and causes() cast back
  // to int before they rebuild the IoError.
  e.value_ = static_cast<std::uint32_t>(error.code);
  return e;
}

PackageError PackageError::utf8(Utf8Error error) {
  PackageError e{Kind::Utf8};
  e.utf8_ = error;
  return e;
}

PackageError PackageError::schema_enum(std::uint16_t value) {
  PackageError e{Kind::SchemaEnum};
  e.value_ = value;
  return e;
}

PackageError PackageError::invalid(std::string message) {
  PackageError e{Kind::Invalid};
  e.text_ = std::move(message);
  return e;
}

std::string PackageError::message() const {
  switch (kind_) {  // no default: -Wswitch then finds every switch a new kind must join
    case Kind::Capnp:
      return "Cap'n Proto error: " + zelk_support::shown_text(text_);
    case Kind::Io:
      return "I/O error: " + zelk_support::IoError{static_cast<int>(value_)}.message();
    case Kind::Utf8:
      return "invalid UTF-8 text: " + utf8_.message();
    case Kind::SchemaEnum:
      return "unknown schema enum value: " + schema_enum_text(value_);
    case Kind::Invalid:
      return "invalid package: " + zelk_support::shown_text(text_);
  }
  zelk_support::unreachable("PackageError has an unknown kind");
}

std::vector<std::string> PackageError::causes() const {
  switch (kind_) {
    case Kind::Capnp:
      return {zelk_support::shown_text(text_)};
    case Kind::Io:
      return {zelk_support::IoError{static_cast<int>(value_)}.message()};
    case Kind::Utf8:
      return {utf8_.message()};
    case Kind::SchemaEnum:
      return {schema_enum_text(value_)};
    case Kind::Invalid:
      // The message has no underlying error beneath it, so returning it here would only repeat
      // message().
      return {};
  }
  zelk_support::unreachable("PackageError has an unknown kind");
}

std::string PackageError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Capnp:
      zelk_support::DebugTuple(out, "Capnp").field(std::string_view(text_)).finish();
      break;
    case Kind::Io:
      zelk_support::DebugTuple(out, "Io").field(value_).finish();
      break;
    case Kind::Utf8:
      out = fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})", utf8_.valid_up_to,
                        utf8_.error_len ? fmt::format("Some({})", *utf8_.error_len) : "None");
      break;
    case Kind::SchemaEnum:
      zelk_support::DebugTuple(out, "SchemaEnum").field(value_).finish();
      break;
    case Kind::Invalid:
      zelk_support::DebugTuple(out, "Invalid").field(std::string_view(text_)).finish();
      break;
  }
  return out;
}

}  // namespace zelk_package
