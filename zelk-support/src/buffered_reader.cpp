// File and memory sources of BufferedReader.
#include "zelk_support/buffered_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "zelk_support/check.h"

namespace zelk_support {

// A code of 2 gives "No such file or directory (os error 2)".
std::string IoError::message() const {
  char text[256];
  // GNU strerror_r: returns the text, which may or may not live in `text`; thread-safe.
  const char* description = strerror_r(code, text, sizeof text);
  return fmt::format("{} (os error {})", description, code);
}

// Opening a directory succeeds here, and its error comes from the first fill(). O_CLOEXEC keeps
// the descriptor out of programs started by exec, and O_NOCTTY keeps a terminal given as path from
// becoming the controlling one.
std::expected<BufferedReader, IoError> BufferedReader::open(const char* path) {
  int fd;
  // A signal can interrupt open before it yields a descriptor, so EINTR means try again and not
  // failure.
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError{errno});
  BufferedReader reader;
  reader.file_ = FileDescriptor(fd);
  reader.buffer_.resize(buffer_size);
  return reader;
}

// The descriptor is borrowed: it is stored outside file_, so it has to stay open for as long as
// the reader is filled.
BufferedReader BufferedReader::reading_at(int fd, std::uint64_t offset) {
  BufferedReader reader;
  reader.positioned_fd_ = fd;
  reader.position_ = offset;
  reader.buffer_.resize(buffer_size);
  return reader;
}

BufferedReader BufferedReader::from_bytes(std::string bytes, std::size_t chunk) {
  // A chunk of 0 would make every window empty, which read_to_end takes for the end of the data.
  check(chunk >= 1, "a memory reader serves at least one byte per fill");
  BufferedReader reader;
  reader.memory_ = std::move(bytes);
  reader.chunk_ = chunk;
  return reader;
}

// Unread bytes are handed out again before anything new is read, and an empty span means the end.
// A refill overwrites the file buffer, so a span from a file source must be used before the next
// one.
std::expected<std::span<const unsigned char>, IoError> BufferedReader::fill() {
  const bool from_file = file_.is_open() || positioned_fd_ >= 0;
  if (pos_ < end_) {
    const unsigned char* base =
        from_file ? buffer_.data() : reinterpret_cast<const unsigned char*>(memory_.data());
    return std::span<const unsigned char>(base + pos_, end_ - pos_);
  }
  if (!from_file) {
    // Memory source: the "buffer" is a window of memory_ itself.
    pos_ = memory_pos_;
    // With 7 bytes and a chunk of 3 the windows are [0,3), [3,6), [6,7) and then the empty [7,7).
    end_ = memory_pos_ + std::min(chunk_, memory_.size() - memory_pos_);
    memory_pos_ = end_;
    return std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(memory_.data()) + pos_, end_ - pos_);
  }
  ssize_t got;
  do {
    // pread takes its own offset and leaves the descriptor's shared one alone, so several readers
    // can use one file.
    got = positioned_fd_ >= 0 ? ::pread(positioned_fd_, buffer_.data(), buffer_.size(),
                                        static_cast<off_t>(position_))
                              : ::read(file_.get(), buffer_.data(), buffer_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError{errno});
  position_ += static_cast<std::uint64_t>(got);
  pos_ = 0;
  end_ = static_cast<std::size_t>(got);
  return std::span<const unsigned char>(buffer_.data(), end_);
}

void BufferedReader::consume(std::size_t n) {
  // pos_ does not pass end_, so the subtraction cannot wrap.
  check(n <= end_ - pos_, "consume stays within the last fill");
  pos_ += n;
}

// Bytes are appended to what out already holds, and those gathered before an error stay there.
std::expected<void, IoError> BufferedReader::read_to_end(std::vector<unsigned char>& out) {
  for (;;) {
    auto bytes = fill();
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return {};
    out.insert(out.end(), bytes->begin(), bytes->end());
    consume(bytes->size());
  }
}

}  // namespace zelk_support
