// An owned descriptor is closed once, by whoever holds it last.
#include "zelk_support/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

using zelk_support::FileDescriptor;

// F_GETFD changes nothing and fails on a number that is not open, so it can probe a descriptor
// after its owner is gone.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptor, MovesHandOnTheDescriptorAndTheLastOwnerClosesIt) {
  const int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    FileDescriptor first(fd);
    FileDescriptor second(std::move(first));
    // The moved-from object is inspected on purpose: it must have given up the number, or both
    // would close it.
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(second.get(), fd);
    { const FileDescriptor moved_away = std::move(second); }
    EXPECT_FALSE(is_open(fd));
  }
}

TEST(FileDescriptor, AssignmentClosesTheDescriptorItReplaces) {
  // Both are opened before either is closed. Otherwise the system could hand out the same number
  // again, and the check that old_fd is closed would say nothing.
  const int old_fd = open_null();
  const int new_fd = open_null();
  ASSERT_GE(old_fd, 0);
  ASSERT_GE(new_fd, 0);
  FileDescriptor held(old_fd);
  held = FileDescriptor(new_fd);
  EXPECT_FALSE(is_open(old_fd));
  EXPECT_TRUE(is_open(new_fd));
  EXPECT_EQ(held.get(), new_fd);
}

}  // namespace
