// Closing an owned file descriptor.
#include "zelk_support/file_descriptor.h"

#include <unistd.h>

namespace zelk_support {

void FileDescriptor::close() {
  // The descriptor is gone whatever close() reports (even on EINTR under Linux), so it is never
  // closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zelk_support
