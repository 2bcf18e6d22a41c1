#include "daemon/config_watch.h"

#include <sys/stat.h>

namespace ostrel {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ConfigFileState readConfigFileState(const std::string& path) {
  struct stat st;
  ConfigFileState state;
  if (::stat(path.c_str(), &st) != 0) return state;
  state.Exists = true;
  state.Device = st.st_dev;
  state.Inode = st.st_ino;
  state.Size = st.st_size;
#ifdef __APPLE__
  state.Modified = st.st_mtimespec;
  state.Changed = st.st_ctimespec;
#else
  state.Modified = st.st_mtim;
  state.Changed = st.st_ctim;
#endif
  return state;
}

bool isConfigWrite(const ConfigFileState& before, const ConfigFileState& after) {
  if (!after.Exists) return false;
  if (!before.Exists || before.Device != after.Device || before.Inode != after.Inode) {
    return after.Size > 0;
  }
  if (before.Size != after.Size || !sameTime(before.Modified, after.Modified)) return true;
  return sameTime(before.Changed, after.Changed);
}

}  // namespace ostrel
