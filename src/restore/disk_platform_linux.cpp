/*
 * Linux makes pipes relative to the open directory and leaves link modes alone.
 */
#include "restore/disk_platform.h"

#include <sys/stat.h>

namespace ostrel {

int makeFifoAt(int dirFd, const char* name, const std::string&, mode_t mode) {
  return ::mkfifoat(dirFd, name, mode);
}

int setLinkModeAt(int, const char*, mode_t) { return 0; }

}  // namespace ostrel
