#include "restore/disk_platform.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace ostrel {

// mkfifoat came with macOS 13, after the oldest release the program runs
// on. The whole path's directories were each opened without following a
// link just before, inside the restore's own fresh directory.
int makeFifoAt(int, const char*, const std::string& path, mode_t mode) {
  return ::mkfifo(path.c_str(), mode);
}

int setLinkModeAt(int dirFd, const char* name, mode_t mode) {
  return ::fchmodat(dirFd, name, mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace ostrel
