#include "daemon/config_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/io.h"
#include "util/platform.h"

namespace ostrel {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void fillStatus(ConfigFileState& state, const struct stat& st) {
  state.Exists = true;
  state.Device = st.st_dev;
  state.Inode = st.st_ino;
  state.Size = st.st_size;
  state.Modified = modificationTime(st);
  state.Changed = changeTime(st);
}

// 64-bit FNV-1a over the whole file, read in chunks (the file may be of any
// size). Only compared within this process.
bool digestFile(int fd, uint64_t& digest) {
  uint64_t h = 14695981039346656037ULL;
  char buf[16384];
  for (;;) {
    const ssize_t n = readRetrying(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ULL;
    }
  }
  digest = h;
  return true;
}

}  // namespace

ConfigFileState readConfigFileState(const std::string& path) {
  ConfigFileState state;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Not readable (or gone): the status alone, where there is one.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) fillStatus(state, st);
    return state;
  }
  struct stat st;
  // The status is taken after the content: a write between the two leaves
  // a newer time than the content read, and the event of that write then
  // sees the content differ.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  state.ContentRead = regular && digestFile(fd, state.Digest);
  if (::fstat(fd, &st) == 0) {
    fillStatus(state, st);
  } else {
    state.ContentRead = false;
  }
  ::close(fd);
  return state;
}

bool isConfigWrite(const ConfigFileState& before, const ConfigFileState& after) {
  if (!after.Exists || after.Size == 0) return false;
  if (!before.Exists || before.Device != after.Device || before.Inode != after.Inode) return true;
  if (before.ContentRead && after.ContentRead) {
    return before.Size != after.Size || before.Digest != after.Digest;
  }
  return before.Size != after.Size || !sameTime(before.Modified, after.Modified);
}

}  // namespace ostrel
