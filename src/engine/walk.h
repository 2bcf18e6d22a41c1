#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostrel {

// A system call `op` that failed on `path`, an entry of the source (see
// fileError). It is of kind ErrorKind::Unreadable unless the entry is simply
// gone, or has become another kind of entry, since it was listed.
Error sourceError(std::string_view op, const std::string& path, int err = errno);

// A listed directory held open, so that its entries are looked up by name in
// it (openat, fstatat) rather than down their whole path again. Shared by
// the entries listed from it and closed with the last of them. A walk holds
// only so many at once (see DirLister); entries listed beyond that go by
// their paths.
class DirHandle {
 public:
  // A copy of the listed directory's descriptor `fd`, held while the walks
  // of the process hold fewer than DirLister::kHeldDirs; null otherwise.
  static std::shared_ptr<const DirHandle> hold(int fd);

  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  int fd() const { return fd_; }

 private:
  explicit DirHandle(int fd) : fd_(fd) {}

  const int fd_;
};

// One entry reported by walkTree: its path as walked, its name and its type
// bits (S_IFMT) as the directory listing gave them. The metadata is read on
// demand without following links.
class DirEntry {
 public:
  DirEntry(std::string path, std::string name, mode_t type,
           std::shared_ptr<const DirHandle> parent = nullptr)
      : path_(std::move(path)), name_(std::move(name)), type_(type), parent_(std::move(parent)) {}
  // An entry whose metadata has been read already.
  DirEntry(std::string path, std::string name, const struct stat& st)
      : path_(std::move(path)),
        name_(std::move(name)),
        type_(st.st_mode & S_IFMT),
        haveInfo_(true),
        info_(st) {}

  const std::string& path() const { return path_; }

  const std::string& name() const { return name_; }
  mode_t type() const { return type_; }
  bool isDir() const { return type_ == S_IFDIR; }
  bool isSymlink() const { return type_ == S_IFLNK; }
  bool isRegular() const { return type_ == S_IFREG; }

  // lstat of the entry, read once and kept.
  Result<struct stat> info() const;
  // openat(2) of the entry with `flags` (O_NOFOLLOW among them where a link
  // in its place is not to be followed): by name in the directory it was
  // listed from where that is held open, else by its path. -1 with errno on
  // failure; retried after a signal.
  int open(int flags) const;
  // Whether the directory it was listed from is held open for it.
  bool listedInHeldDirectory() const { return parent_ != nullptr; }
  // Keeps metadata read otherwise (from the entry opened without following
  // a link) as the entry's own.
  void setInfo(const struct stat& st) {
    info_ = st;
    haveInfo_ = true;
  }

 private:
  // The directory and the name to look the entry up by: its held parent,
  // else the working directory and its path.
  int atFd() const;
  const char* atName() const;

  std::string path_;
  std::string name_;
  mode_t type_;
  std::shared_ptr<const DirHandle> parent_;
  mutable bool haveInfo_ = false;
  mutable struct stat info_ {};
};

// Called for every entry of the walk. `err` is set when the entry could not
// be examined (then `d` may be null) or, in a second call for the same
// directory, when its listing failed. Returns false to end the walk early.
using WalkFn = std::function<bool(const std::string& path, const DirEntry* d, const Error* err)>;

// Asked for every entry below a walk's root as its directory is listed:
// true leaves it out (a directory so is not entered). `relPath` is the
// entry's path relative to the root ("a/b"). May be called from several
// threads at once.
using PassOverFn = std::function<bool(std::string_view relPath, const DirEntry& d)>;

// How a walk lists one directory: every entry but "." and "..", sorted by
// name in byte order, each with its path (the directory's path joined with
// the name by "/" and cleaned) and its type as the listing gave it. The
// program's own tmp/ (the directory that "tmp" names in the working directory
// when the lister is made), which holds the archive being written, is left
// out wherever it is listed. A directory replaced by a link since it was
// listed is not entered. Every pass over the source lists directories
// through this one class, so that all of them see the same entries in the
// same order; list() may be called from several threads at once.
//
// The listed directory stays open for its entries (DirHandle) while fewer
// than kHeldDirs are held by all walks of the process together: the walk's
// path down the tree and the entries read ahead of the writer hold them,
// and the system's limit on open files (256 by default on macOS) must leave
// room for everything else.
class DirLister {
 public:
  static constexpr int kHeldDirs = 64;

  DirLister();
  // Also leaves out every entry below `root` that `passOver` answers true for.
  DirLister(const std::string& root, PassOverFn passOver);
  // Lists the directory `dir` (an entry of a walk, or its root).
  Result<std::vector<DirEntry>> list(const DirEntry& dir) const;

 private:
  // `path` relative to the root: "" for the root itself.
  std::string_view relative(const std::string& path) const;

  std::string root_;        // as the walk was given it
  std::string rootPrefix_;  // what the cleaned paths below the root begin with
  PassOverFn passOver_;
  bool haveOwnTemp_ = false;
  dev_t ownTempDev_ = 0;
  ino_t ownTempIno_ = 0;
};

// The root of a walk, examined without following it.
Result<DirEntry> rootEntry(const std::string& root);

// Walks the tree under `root` depth first. The root is examined without
// following it; each entry is reported before its contents; the entries of a
// directory are read in full, sorted by name in byte order and visited in
// that order (as DirLister lists them, with `passOver` when given). Symbolic
// links are reported, never entered.
void walkTree(const std::string& root, const WalkFn& fn, const PassOverFn& passOver = nullptr);

}  // namespace ostrel
