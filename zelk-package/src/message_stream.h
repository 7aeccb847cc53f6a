// The standard unpacked stream framing of one message: what its segment table announces, and
// reading exactly those bytes from a byte stream, or mapping the file that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zelk_support/buffered_reader.h"

namespace zelk_package {

/// The framing allows at most 511 segments: a first table word above 510 is refused.
constexpr std::uint32_t max_segment_table_word = 510;

/// How many bytes the message that begins with `prefix` takes, as far as `prefix` tells: 4 (its
/// segment count) until those have arrived, then the size of its segment table until that has,
/// then the table and every segment it announces. A segment count above the framing's limit ends
/// the message at its count word, since nothing after it can change the refusal. O(segments).
[[nodiscard]] std::uint64_t framed_message_bytes(std::span<const unsigned char> prefix);

/// The bytes of one message as read from a stream, in a buffer that grows without copying where
/// the system allows: large blocks are remapped rather than copied and leave no freed copies
/// behind, so reading a message costs little more memory than the message itself. Move-only;
/// the block is aligned for any object, so the message reader can use it in place.
class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(MessageBytes&& other) noexcept;
  MessageBytes& operator=(MessageBytes&& other) noexcept;
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;
  ~MessageBytes();

  std::span<const unsigned char> view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  /// Appends `bytes`. The room grows geometrically, but never past `room_limit` (at least the new
  /// size), so it stays below twice the bytes held and below what the message needs. Throws
  /// std::bad_alloc when memory is exhausted, as a growing std::vector would.
  void append(std::span<const unsigned char> bytes, std::uint64_t room_limit);

 private:
  void release();

  // Invariant: data_ is null or a malloc'd block of capacity_ bytes; size_ <= capacity_.
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Reads one framed message from `source`: the segment table, then the segments it announces, and
/// not one byte more, so that an endless stream or a pipe left open after the message ends the
/// read as soon as the message is in. Bytes after the message stay unread. A stream that ends
/// early yields the bytes it had (the caller's framing checks refuse them). The table is
/// untrusted: the buffer grows with the bytes that arrive, never ahead of them by more than it
/// holds. Fails only with the stream's own error.
[[nodiscard]] std::expected<MessageBytes, zelk_support::IoError> read_framed_message(
    zelk_support::BufferedReader& source);

/// A regular file mapped read-only and whole, so that its bytes are read where the system keeps
/// them instead of being copied. Move-only; unmaps on destruction. The file must not change while
/// it is mapped (as for every program that maps its input): its pages are read from the file when
/// first touched, and a file cut short under the mapping ends the process with SIGBUS.
class FileMapping {
 public:
  /// Maps the file behind `fd` (borrowed; the mapping does not need it to stay open) when it is
  /// a non-empty regular file not yet read from; nullopt for anything else (a pipe, a FIFO, a
  /// device, a directory) and when the system refuses the mapping, so that the caller reads the
  /// descriptor instead. Page-aligned, so the message reader can use it in place.
  static std::optional<FileMapping> map(int fd);

  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  std::span<const unsigned char> view() const { return {data_, size_}; }

 private:
  FileMapping(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  void unmap();

  // Invariant: data_ is null or a mapping of size_ > 0 bytes that this value alone unmaps.
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelk_package
