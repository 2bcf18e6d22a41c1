/*
 * Lists a directory through one DIR handle: open or adopt makes it, next reads entries until it
 * returns false, and the destructor closes it.
 */
#include "util/directory.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel {

Directory Directory::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  return Directory(dir, dir == nullptr ? errno : 0);
}

Directory Directory::adopt(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir != nullptr) return Directory(dir, 0);
  // Saved first, because close may itself change errno.
  const int err = errno;
  ::close(fd);
  return Directory(nullptr, err);
}

Directory::~Directory() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int Directory::fd() const { return ::dirfd(dir_); }

void Directory::rewind() { ::rewinddir(dir_); }

bool Directory::next(DirItem& item) {
  if (dir_ == nullptr) return false;
  for (;;) {
    // readdir returns null at the end and on failure alike; errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      error_ = errno;
      return false;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    item = DirItem{name, e->d_type};
    return true;
  }
}

}  // namespace ostrel
