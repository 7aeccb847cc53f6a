// An open file descriptor with one owner, who closes it.
#pragma once

#include <utility>

namespace zelk_support {

/// Owns one open file descriptor, or none (-1). Move-only: a move hands the descriptor on and
/// leaves the source without one; the destructor and a move assignment close the one held.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  /// Takes ownership of `fd` (-1 for none).
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { close(); }

  /// The descriptor, or -1; it stays owned here.
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  void close();

  int fd_ = -1;
};

}  // namespace zelk_support
