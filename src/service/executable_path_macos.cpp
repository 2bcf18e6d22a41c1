#include <mach-o/dyld.h>

#include <cstdint>
#include <string>

#include "service/executable_path.h"

namespace ostrel {

// dyld's answer is the path the program was started with: links are not
// resolved, and a relative start path stays relative.
std::optional<std::string> osExecutablePath() {
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  if (size == 0) return std::nullopt;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  if (size_t end = buf.find('\0'); end != std::string::npos) buf.resize(end);
  if (buf.empty()) return std::nullopt;
  return buf;
}

}  // namespace ostrel
