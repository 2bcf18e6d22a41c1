#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

// Reads up to `len` bytes of a source file's content at `offset` (where the
// open file stands), retrying after a signal; what read(2) returns.
//
// For tests only, the environment variable OSTREL_TEST_READ_FAULT makes one
// file meet a fault partway, as a failing disk or another program would
// cause it (it is not a setting and is read nowhere else):
//   "eio:<bytes>:<path>"     reads stop at <bytes>, and the read there fails
//                            with EIO
//   "shrink:<bytes>:<path>"  the file is cut to <bytes> just before the read
//                            that would take the byte at <bytes>
//   "grow:<bytes>:<path>"    a byte is appended to the file just before the
//                            read that would take the byte at <bytes>
// <path> is the file's path as the walk names it; each fault is met once
// per process. Several faults (for several files) are separated by "|".
ssize_t readSource(int fd, const std::string& path, char* buf, size_t len, int64_t offset);

}  // namespace ostrel
