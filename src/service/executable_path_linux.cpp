/*
 * Finds the running program through the /proc/self/exe link.
 */
#include <unistd.h>

#include <string>

#include "service/executable_path.h"

namespace ostrel {

std::optional<std::string> osExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target silently, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace ostrel
