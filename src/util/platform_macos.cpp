#include <fcntl.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "util/platform.h"

namespace ostrel {

// macOS has no affinity masks: every online processor is usable.
int usableCpuCount() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int64_t physicalMemoryBytes() {
  uint64_t bytes = 0;
  size_t length = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &length, nullptr, 0) != 0) return 0;
  return static_cast<int64_t>(bytes);
}

// No posix_fadvise: an advisory read of the range (one int of bytes at most).
void adviseWillRead(int fd, int64_t offset, int64_t length) {
  radvisory advice{};
  advice.ra_offset = static_cast<off_t>(offset);
  advice.ra_count = static_cast<int>(std::min<int64_t>(length, INT_MAX));
  (void)::fcntl(fd, F_RDADVISE, &advice);
}

timespec modificationTime(const struct stat& st) { return st.st_mtimespec; }
timespec changeTime(const struct stat& st) { return st.st_ctimespec; }

unsigned deviceMajor(dev_t dev) { return static_cast<unsigned>(major(dev)); }
unsigned deviceMinor(dev_t dev) { return static_cast<unsigned>(minor(dev)); }

const char* operatingSystemName() { return "darwin"; }

bool isMacos() { return true; }

}  // namespace ostrel
