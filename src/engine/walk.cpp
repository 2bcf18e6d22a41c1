#include "engine/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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

struct Listed {
  std::string name;
  mode_t type;
};

// A directory by identity, whatever path leads to it.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// The program's own tmp/, where the archive being written lives.
std::optional<DirId> ownTempDir() {
  struct stat st;
  if (::stat(kTmpDir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// Reads a whole directory without following a link in its place (a
// directory replaced by a link since it was listed is not entered). The
// directory `omit`, when it is listed, is left out.
Result<std::vector<Listed>> listDirectory(const std::string& path, std::optional<DirId> omit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open " + path));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(systemError("fdopendir " + path, err));
  }
  std::vector<Listed> out;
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
    if (type == S_IFDIR && omit) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == omit->dev && st.st_ino == omit->ino) {
        continue;
      }
    }
    out.push_back({std::string(name), type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

}  // namespace

class TreeWalker {
 public:
  TreeWalker(const WalkFn& fn, const PassOverFn& passOver)
      : fn_(fn), passOver_(passOver), ownTemp_(ownTempDir()) {}

  void walk(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      Error err = systemError("lstat " + root);
      fn_(root, nullptr, &err);
      return;
    }
    DirEntry d(root, baseName(root), st.st_mode & S_IFMT);
    d.info_ = st;
    d.haveInfo_ = true;
    visit(root, "", d);
  }

  // Returns false once the callback asked to stop. `rel` is the path below
  // the root ("" for the root itself).
  bool visit(const std::string& path, const std::string& rel, const DirEntry& d) {
    if (!fn_(path, &d, nullptr)) return false;
    if (!d.isDir()) return true;
    auto listed = listDirectory(path, ownTemp_);
    if (!listed) return fn_(path, &d, &listed.error());
    for (auto& child : *listed) {
      std::string childRel = rel.empty() ? child.name : rel + "/" + child.name;
      std::string childPath = joinPath(path, child.name);
      DirEntry entry(childPath, std::move(child.name), child.type);
      if (passOver_ && passOver_(childRel, entry)) continue;
      if (!visit(childPath, childRel, entry)) return false;
    }
    return true;
  }

 private:
  const WalkFn& fn_;
  const PassOverFn& passOver_;
  const std::optional<DirId> ownTemp_;
};

void walkTree(const std::string& root, const WalkFn& fn, const PassOverFn& passOver) {
  TreeWalker(fn, passOver).walk(root);
}

}  // namespace ostrel
