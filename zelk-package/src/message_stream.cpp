// Reads one message of the stream framing from a byte stream, stopping where the message ends.
#include "message_stream.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zelk_package {

namespace {

constexpr std::uint64_t word_bytes = 8;
constexpr std::uint64_t count_bytes = 4;

std::uint32_t table_word(std::span<const unsigned char> prefix, std::size_t index) {
  std::uint32_t word;
  std::memcpy(&word, prefix.data() + 4 * index, sizeof word);  // little-endian host
  return word;
}

}  // namespace

MessageBytes::MessageBytes(MessageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MessageBytes& MessageBytes::operator=(MessageBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

MessageBytes::~MessageBytes() { release(); }

void MessageBytes::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void MessageBytes::append(std::span<const unsigned char> bytes, std::uint64_t room_limit) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // realloc, not a new block and a copy: glibc moves a large block by remapping its pages, and
    // the freed copies of a doubling vector would stay in the heap, doubling the peak.
    const std::uint64_t grown = std::max<std::uint64_t>(size_ + bytes.size(), 2 * capacity_);
    const auto room = static_cast<std::size_t>(std::min(grown, room_limit));
    void* block = std::realloc(data_, room);
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(block);
    capacity_ = room;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

std::uint64_t framed_message_bytes(std::span<const unsigned char> prefix) {
  if (prefix.size() < count_bytes) return count_bytes;
  const std::uint32_t last_segment = table_word(prefix, 0);
  if (last_segment > max_segment_table_word) return count_bytes;
  const std::uint64_t segments = std::uint64_t{last_segment} + 1;
  // The count and the sizes, padded to whole words.
  const std::uint64_t table_bytes = (segments / 2 + 1) * word_bytes;
  if (prefix.size() < table_bytes) return table_bytes;
  std::uint64_t total = table_bytes;
  for (std::size_t i = 1; i <= segments; ++i) total += table_word(prefix, i) * word_bytes;
  return total;
}

std::expected<MessageBytes, zelk_support::IoError> read_framed_message(
    zelk_support::BufferedReader& source) {
  MessageBytes bytes;
  for (std::uint64_t need = framed_message_bytes(bytes.view()); bytes.size() < need;
       need = framed_message_bytes(bytes.view())) {
    auto chunk = source.fill();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), need - bytes.size()));
    bytes.append(chunk->first(take), need);
    source.consume(take);
  }
  return bytes;
}

std::optional<FileMapping> FileMapping::map(int fd) {
  // Only a regular file has a size that counts its bytes (one under /proc says 0 whatever it
  // holds; a pipe or a device has none), and only one not yet read from still has all of them
  // ahead of the reader.
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
      lseek(fd, 0, SEEK_CUR) != 0) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  return FileMapping(static_cast<const unsigned char*>(mapped), size);
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() { unmap(); }

void FileMapping::unmap() {
  if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace zelk_package
