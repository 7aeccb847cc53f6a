// The one error type of the application package reader, and the UTF-8 decoding error it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk_support/buffered_reader.h"

namespace zelk_package {

/// Where a byte string stops being UTF-8: the bytes before `valid_up_to` are valid; `error_len`
/// is the length (1 to 3) of the invalid sequence there, or nothing when the input ends inside a
/// sequence that could still have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  /// "invalid utf-8 sequence of N bytes from index I" or
  /// "incomplete utf-8 byte sequence from index I".
  std::string message() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

/// Every failure of reading or validating a package. Callers match on the texts, so change one
/// only together with its callers and its test. `Capnp`, `Io`, `Utf8` and `SchemaEnum` report the
/// wrapped error as their cause; `Invalid` reports none. The texts of `Capnp` and `Invalid` may
/// quote the package (names read from it); `message` and `causes` show them with their control
/// characters escaped (`zelk_support::shown_text`), so a package can neither move the terminal
/// nor forge a line of the error report.
class PackageError {
 public:
  /// Tag values are the positions; they are part of the type's vocabulary.
  enum class Kind : std::uint8_t { Capnp = 0, Io = 1, Utf8 = 2, SchemaEnum = 3, Invalid = 4 };

  /// The message reader failed; `description` is its own text.
  static PackageError capnp(std::string description);
  static PackageError io(zelk_support::IoError error);
  static PackageError utf8(Utf8Error error);
  /// An enumerant outside its schema.
  static PackageError schema_enum(std::uint16_t value);
  /// A bad header or a failed validation check; `message` is the check's fixed text.
  static PackageError invalid(std::string message);

  Kind kind() const { return kind_; }
  /// `Capnp`: the reader's description; `Invalid`: the check's message; empty otherwise. Raw, as
  /// made: control characters are not escaped here.
  const std::string& text() const { return text_; }
  /// `Utf8`: the decoding error; a default one otherwise.
  const Utf8Error& utf8_error() const { return utf8_; }
  /// `SchemaEnum`: the enum value; `Io`: the error number; 0 otherwise.
  std::uint32_t value() const { return value_; }

  /// The display text, e.g. "invalid package: application has no tiles".
  std::string message() const;
  /// The messages of the cause chain, outermost first: the wrapped error's message for `Capnp`,
  /// `Io`, `Utf8` and `SchemaEnum`; empty for `Invalid`.
  std::vector<std::string> causes() const;
  /// The debug form: the variant name with its content, e.g. `SchemaEnum(4)` or
  /// `Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })`.
  std::string debug() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  explicit PackageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  Utf8Error utf8_;
  std::uint32_t value_ = 0;
};

}  // namespace zelk_package
