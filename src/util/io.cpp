/*
 * Wraps read and pread in loops that repeat only on EINTR, so a short count goes back to the
 * caller as it is.
 */
#include "util/io.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel {

ssize_t readRetrying(int fd, char* buf, size_t len) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, len);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t preadRetrying(int fd, char* buf, size_t len, int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace ostrel
