#include <sys/types.h>
#include <unistd.h>

#include "engine/platform.h"

namespace ostrel {

// macOS has no affinity masks: every online processor is usable.
int usableCpuCount() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

timespec modificationTime(const struct stat& st) { return st.st_mtimespec; }

unsigned deviceMajor(dev_t dev) { return static_cast<unsigned>(major(dev)); }
unsigned deviceMinor(dev_t dev) { return static_cast<unsigned>(minor(dev)); }

}  // namespace ostrel
