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

// The whole machine's memory: a container's memory limit is not looked at.
int64_t physicalMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<int64_t>(pages) * pageSize;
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
