// A read-only input file (or an in-memory byte string) behind one fixed-size buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zelk_support/file_descriptor.h"

namespace zelk_support {

/// A failed system call on the input, by its error number.
struct IoError {
  int code = 0;
  /// The system's description of the error number with " (os error N)", e.g.
  /// "No such file or directory (os error 2)".
  std::string message() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

/// Reads a file descriptor it owns (or, by position, one the caller owns) through one 64 KiB
/// buffer, or serves an in-memory byte string in chunks of a chosen size (for tests and fuzzing).
/// Move-only; closes the file it owns on destruction.
/// A move hands on the file and the buffer; the moved-from reader is only fit to be destroyed or
/// assigned to.
/// (With 8 KiB reads, the system calls took a tenth of the time of reading a 100 MB snapshot.)
class BufferedReader {
 public:
  static constexpr std::size_t buffer_size = 65536;

  /// Opens `path` read-only (never created, never written). Fails with the open's error number.
  static std::expected<BufferedReader, IoError> open(const char* path);
  /// Serves `bytes` at most `chunk` bytes per fill (chunk >= 1).
  static BufferedReader from_bytes(std::string bytes, std::size_t chunk = buffer_size);
  /// Reads the caller's open file from byte `offset` on, by position (the file's own offset is
  /// neither used nor moved), so that several readers can read one file side by side. The file
  /// stays the caller's, who keeps it open while the reader reads.
  static BufferedReader reading_at(int fd, std::uint64_t offset);

  /// The buffered bytes not yet consumed, refilling from the source only when none are left;
  /// empty at the end of input. Interrupted reads are retried. The span stays valid until the
  /// next fill, consume or move.
  std::expected<std::span<const unsigned char>, IoError> fill();
  /// Marks `n` bytes of the last fill as used (n <= its size).
  void consume(std::size_t n);
  /// Appends every remaining byte to `out`.
  std::expected<void, IoError> read_to_end(std::vector<unsigned char>& out);
  /// The descriptor of the file the reader owns, or -1 (an in-memory source, or a reader of the
  /// caller's file). It stays the reader's: whoever reads it directly (by position, say) bypasses
  /// the buffer and must not close it.
  int file_descriptor() const { return file_.get(); }

 private:
  BufferedReader() = default;

  // Invariant: pos_ <= end_ <= the valid bytes of the current chunk; an open file_ is read,
  // otherwise memory_ is served in chunks of chunk_ from memory_pos_.
  FileDescriptor file_;
  int positioned_fd_ = -1;      // the caller's file, read by position instead of file_
  std::uint64_t position_ = 0;  // where its next read starts
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::string memory_;
  std::size_t memory_pos_ = 0;
  std::size_t chunk_ = buffer_size;
};

}  // namespace zelk_support
