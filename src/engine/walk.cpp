#include "engine/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/workdir.h"

namespace ostrel {

Result<struct stat> DirEntry::info() const {
  if (!haveInfo_) {
    if (::lstat(path_.c_str(), &info_) != 0) return std::unexpected(systemError("lstat " + path_));
    haveInfo_ = true;
  }
  return info_;
}

namespace {

mode_t typeFromDirent(unsigned char t) {
  switch (t) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

}  // namespace

DirLister::DirLister() {
  // The program's own tmp/, where the archive being written lives.
  struct stat st;
  if (::stat(kTmpDir, &st) == 0 && S_ISDIR(st.st_mode)) {
    haveOwnTemp_ = true;
    ownTempDev_ = st.st_dev;
    ownTempIno_ = st.st_ino;
  }
}

Result<std::vector<DirEntry>> DirLister::list(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open " + path));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(systemError("fdopendir " + path, err));
  }
  struct Listed {
    std::string name;
    mode_t type;
  };
  std::vector<Listed> listed;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return std::unexpected(systemError("readdir " + path, err));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = typeFromDirent(e->d_type);
    if (type == 0) {
      // Some file systems leave the type to a stat of their own.
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = st.st_mode & S_IFMT;
      } else if (errno == ENOENT) {
        continue;  // gone since it was listed
      }
    }
    if (type == S_IFDIR && haveOwnTemp_) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == ownTempDev_ && st.st_ino == ownTempIno_) {
        continue;
      }
    }
    listed.push_back({std::string(name), type});
  }
  ::closedir(dir);
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::vector<DirEntry> out;
  out.reserve(listed.size());
  for (auto& l : listed) {
    std::string childPath = joinPath(path, l.name);
    out.emplace_back(std::move(childPath), std::move(l.name), l.type);
  }
  return out;
}

Result<DirEntry> rootEntry(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(systemError("lstat " + root));
  return DirEntry(root, baseName(root), st);
}

class TreeWalker {
 public:
  explicit TreeWalker(const WalkFn& fn) : fn_(fn) {}

  void walk(const std::string& root) {
    auto d = rootEntry(root);
    if (!d) {
      fn_(root, nullptr, &d.error());
      return;
    }
    visit(root, *d);
  }

  // Returns false once the callback asked to stop.
  bool visit(const std::string& path, const DirEntry& d) {
    if (!fn_(path, &d, nullptr)) return false;
    if (!d.isDir()) return true;
    auto listed = lister_.list(path);
    if (!listed) return fn_(path, &d, &listed.error());
    for (const DirEntry& child : *listed) {
      if (!visit(child.path(), child)) return false;
    }
    return true;
  }

 private:
  const WalkFn& fn_;
  const DirLister lister_;
};

void walkTree(const std::string& root, const WalkFn& fn) { TreeWalker(fn).walk(root); }

}  // namespace ostrel
