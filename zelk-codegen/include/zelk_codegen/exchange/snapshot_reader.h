// Reading a schedule snapshot document from a byte stream.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zelk_codegen/exchange/snapshot.h"
#include "zelk_support/buffered_reader.h"

namespace zelk_codegen::exchange {

/// Why a snapshot document could not be read: a fixed message of the format with the position
/// where reading stopped, or the system's error when reading the input itself failed.
struct SnapshotReadError {
  std::string text;        ///< e.g. "missing field `words`", or the system's I/O error text
  std::uint64_t line = 0;  ///< counted from 1; 0 for an I/O error, which has no position
  std::uint64_t column = 0;  ///< bytes read so far on that line

  /// "{text} at line {line} column {column}", or the text alone for an I/O error.
  std::string message() const;
  friend bool operator==(const SnapshotReadError&, const SnapshotReadError&) = default;
};

/// Reads one snapshot document from `input` to its end. Streams: memory stays proportional to the
/// records read, not to skipped values or white space. No partial snapshot is returned.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(
    zelk_support::BufferedReader& input);

}  // namespace zelk_codegen::exchange
