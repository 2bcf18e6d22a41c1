#include "core/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel {
namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A descriptor to put in place of a closed standard input: the read end of
// a pipe whose write end is gone.
Result<int> emptyInput() {
  int ends[2];
  if (::pipe(ends) != 0) return std::unexpected(systemError("pipe"));
  ::close(ends[1]);
  return ends[0];
}

Result<int> nullDevice() {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(systemError("open /dev/null"));
  return fd;
}

}  // namespace

Status openClosedStandardDescriptors() {
  // Filled in order, so the lowest free number, which the next open takes,
  // is the one being filled; dup2 covers any other case.
  for (int target = 0; target <= 2; ++target) {
    if (!isClosed(target)) continue;
    // Inherited by child processes on purpose: they need them just as much.
    Result<int> fd = target == 0 ? emptyInput() : nullDevice();
    if (!fd) return std::unexpected(fd.error());
    if (*fd != target) {
      const int placed = ::dup2(*fd, target);
      const int err = errno;
      ::close(*fd);
      if (placed < 0) return std::unexpected(systemError("dup2", err));
    }
  }
  return ok();
}

}  // namespace ostrel
