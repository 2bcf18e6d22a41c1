/*
 * Lists directories and walks a source tree depth first, handing each entry to a callback before
 * its contents. A walk starts from an lstat of the root; each directory is then opened, read in
 * full, filtered and sorted by DirLister, and its entries are visited recursively. Entries share
 * ownership of their directory's open descriptor, so later lookups go by name within it; when none
 * is held they fall back to the path. One atomic counter limits those descriptors across the whole
 * process.
 */
#include "engine/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/workdir.h"
#include "util/directory.h"

namespace ostrel {

Error sourceError(std::string_view op, const std::string& path, int err) {
  // ELOOP: a file opened without following links has become a link.
  const bool changed = err == ENOENT || err == ENOTDIR || err == ELOOP;
  // The three codes in `changed` mean the source moved on during the walk, so they are kept apart
  // from entries that exist but cannot be read.
  return fileError(op, path, err, changed ? ErrorKind::Generic : ErrorKind::Unreadable);
}

namespace {

// Directories held open by the walks of this process (DirLister::kHeldDirs).
std::atomic<int> heldDirs{0};

}  // namespace

std::shared_ptr<const DirHandle> DirHandle::hold(int fd) {
  // The slot is claimed before the limit is checked, so two threads cannot both take the last one.
  // With 64 held, fetch_add returns 64 and the claim is given back. Every successful hold is paid
  // back by the destructor.
  if (heldDirs.fetch_add(1, std::memory_order_relaxed) >= DirLister::kHeldDirs) {
    heldDirs.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    heldDirs.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::shared_ptr<const DirHandle>(new DirHandle(held));
}

DirHandle::~DirHandle() {
  ::close(fd_);
  heldDirs.fetch_sub(1, std::memory_order_relaxed);
}

// Must agree with atName(): a bare name is only meaningful against the parent's descriptor, a
// whole path against the working directory.
int DirEntry::atFd() const { return parent_ ? parent_->fd() : AT_FDCWD; }

const char* DirEntry::atName() const { return parent_ ? name_.c_str() : path_.c_str(); }

Result<struct stat> DirEntry::info() const {
  if (!haveInfo_) {
    // A failure is not remembered, so a later call asks the system again.
    if (::fstatat(atFd(), atName(), &info_, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(sourceError("lstat", path_));
    }
    haveInfo_ = true;
  }
  return info_;
}

int DirEntry::open(int flags) const {
  int fd;
  do {
    fd = ::openat(atFd(), atName(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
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
      // Zero stands for an unknown type and makes list() stat the entry.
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

DirLister::DirLister(const std::string& root, PassOverFn passOver) : DirLister() {
  root_ = root;
  // Paths below the root are joined and cleaned: "./data/" lists "data/a",
  // "." lists "a", "/" lists "/a".
  const std::string cleaned = cleanPath(root);
  rootPrefix_ = cleaned == "." ? "" : cleaned == "/" ? "/" : cleaned + "/";
  passOver_ = std::move(passOver);
}

std::string_view DirLister::relative(const std::string& path) const {
  // The root is compared as it was given, since an uncleaned "./data/" does not begin with the
  // prefix "data/". Below it, "data/a/b" becomes "a/b".
  if (path == root_) return {};
  std::string_view rel = path;
  if (rel.starts_with(rootPrefix_)) rel.remove_prefix(rootPrefix_.size());
  return rel;
}

Result<std::vector<DirEntry>> DirLister::list(const DirEntry& d) const {
  const std::string& path = d.path();
  // If a link has replaced the directory, this open fails with ELOOP or ENOTDIR, which sourceError
  // reports as a change, not as unreadable.
  int fd = d.open(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sourceError("open", path));
  std::shared_ptr<const DirHandle> held = DirHandle::hold(fd);
  Directory dir = Directory::adopt(fd);
  if (!dir.valid()) return std::unexpected(sourceError("fdopendir", path, dir.error()));
  struct Listed {
    std::string name;
    mode_t type;
  };
  std::vector<Listed> listed;
  for (DirItem item; dir.next(item);) {
    const std::string_view name = item.name;
    mode_t type = typeFromDirent(item.type);
    if (type == 0) {
      // Some file systems leave the type to a stat of their own.
      struct stat st;
      if (::fstatat(dir.fd(), name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = st.st_mode & S_IFMT;
      } else if (errno == ENOENT) {
        continue;  // gone since it was listed
      }
    }
    // Device and inode are compared rather than paths, so the directory is recognised by whatever
    // route the walk reaches it.
    if (type == S_IFDIR && haveOwnTemp_) {
      struct stat st;
      if (::fstatat(dir.fd(), name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == ownTempDev_ && st.st_ino == ownTempIno_) {
        continue;
      }
    }
    // If the stat failed for a reason other than ENOENT, the entry is kept with type 0: it is
    // still reported, but not entered.
    listed.push_back({std::string(name), type});
  }
  // The loop ends alike at the end of the directory and on a read error; a partial listing is
  // discarded here.
  if (dir.error() != 0) return std::unexpected(sourceError("readdir", path, dir.error()));
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::vector<DirEntry> out;
  out.reserve(listed.size());
  const std::string dirRel(passOver_ ? relative(path) : std::string_view());
  for (auto& l : listed) {
    std::string childPath = joinPath(path, l.name);
    // The path is joined first because this line moves the name away.
    DirEntry entry(std::move(childPath), std::move(l.name), l.type, held);
    if (passOver_ && passOver_(dirRel.empty() ? entry.name() : dirRel + "/" + entry.name(), entry))
      continue;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<DirEntry> rootEntry(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(sourceError("lstat", root));
  return DirEntry(root, baseName(root), st);
}

class TreeWalker {
 public:
  TreeWalker(const std::string& root, const WalkFn& fn, const PassOverFn& passOver)
      : fn_(fn), lister_(passOver ? DirLister(root, passOver) : DirLister()) {}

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
    auto listed = lister_.list(d);
    if (!listed) return fn_(path, &d, &listed.error());
    // The listing stays alive during the recursion, so each level being visited can keep one
    // directory held.
    for (const DirEntry& child : *listed) {
      if (!visit(child.path(), child)) return false;
    }
    return true;
  }

 private:
  const WalkFn& fn_;
  const DirLister lister_;
};

void walkTree(const std::string& root, const WalkFn& fn, const PassOverFn& passOver) {
  TreeWalker(root, fn, passOver).walk(root);
}

}  // namespace ostrel
