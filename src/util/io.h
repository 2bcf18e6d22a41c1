#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ostrel {

// read(2) and pread(2) at `offset`, tried again when a signal interrupts
// them: the count of bytes read, 0 at the end of the file, or -1 with errno
// set when the read failed.
ssize_t readRetrying(int fd, char* buf, size_t len);
ssize_t preadRetrying(int fd, char* buf, size_t len, int64_t offset);

}  // namespace ostrel
