/*
 * Drains a buffer into the descriptor, advancing past short writes and retrying interrupted ones,
 * so success means the whole span was accepted.
 */
#include "crypto/byte_sink.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel {

Status FdSink::write(std::span<const char> data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write " + name_));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

}  // namespace ostrel
