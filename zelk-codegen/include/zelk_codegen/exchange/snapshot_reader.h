// Reading a schedule snapshot document from a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "zelk_codegen/exchange/snapshot.h"
#include "zelk_support/buffered_reader.h"

namespace zelk_codegen::exchange {

/// Why a snapshot document could not be read: a fixed message of the format with the position
/// where reading stopped, or the system's error when reading the input itself failed.
struct SnapshotReadError {
  std::string text;          ///< e.g. "missing field `words`", or the system's I/O error text
  std::uint64_t line = 0;    ///< counted from 1; 0 for an I/O error, which has no position
  std::uint64_t column = 0;  ///< bytes read so far on that line

  /// "{text} at line {line} column {column}", or the text alone for an I/O error.
  std::string message() const;
  friend bool operator==(const SnapshotReadError&, const SnapshotReadError&) = default;
};

/// Reads one snapshot document from `input` to its end. Streams: memory stays proportional to the
/// records read, not to skipped values or white space. No partial snapshot is returned.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(
    zelk_support::BufferedReader& input);

/// Runs read_piece(i) for every i in [0, pieces), in any order, possibly side by side.
using SnapshotPieceRunner =
    std::function<void(std::size_t pieces, const std::function<void(std::size_t)>& read_piece)>;

/// Reads the snapshot document that fills the first `size` bytes of the open regular file `fd`,
/// its problems in `pieces` parts of the text that `run` may read side by side, each part through
/// a reader of its own that reads by position. Takes only the layout that writers use: the object
/// with "schema_version", "tile_count" and "phases" in that order and no white space before the
/// list, whose problems are objects that start with "phase"; white space may stand between the
/// problems and after the list. Gives exactly what read_snapshot gives for the same bytes, or
/// nothing when the document is in another layout or does not read; read_snapshot then tells
/// which error it has.
[[nodiscard]] std::optional<ExchangeScheduleSnapshot> read_snapshot_in_pieces(
    int fd, std::uint64_t size, std::size_t pieces, const SnapshotPieceRunner& run);

}  // namespace zelk_codegen::exchange
