#include <fcntl.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "util/platform.h"

namespace ostrel {

// The affinity mask, not the machine's total, so that a process pinned to
// fewer CPUs (taskset, a container's cpuset) starts no more workers than it
// can run.
int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

void adviseWillRead(int fd, int64_t offset, int64_t length) {
  (void)::posix_fadvise(fd, offset, length, POSIX_FADV_WILLNEED);
}

timespec modificationTime(const struct stat& st) { return st.st_mtim; }
timespec changeTime(const struct stat& st) { return st.st_ctim; }

unsigned deviceMajor(dev_t dev) { return major(dev); }
unsigned deviceMinor(dev_t dev) { return minor(dev); }

const char* operatingSystemName() { return "linux"; }

bool isMacos() { return false; }

}  // namespace ostrel
