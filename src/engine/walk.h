#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostrel {

// A system call `op` that failed on `path`, an entry of the source (see
// fileError). It is of kind ErrorKind::Unreadable unless the entry is simply
// gone, or has become another kind of entry, since it was listed.
Error sourceError(std::string_view op, const std::string& path, int err = errno);

// One entry reported by walkTree: its path as walked, its name and its type
// bits (S_IFMT) as the directory listing gave them. The metadata is read on
// demand without following links.
class DirEntry {
 public:
  DirEntry(std::string path, std::string name, mode_t type)
      : path_(std::move(path)), name_(std::move(name)), type_(type) {}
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

  // lstat of the entry's path, read once and kept.
  Result<struct stat> info() const;
  // Keeps metadata read otherwise (from the entry opened without following
  // a link) as the entry's own.
  void setInfo(const struct stat& st) {
    info_ = st;
    haveInfo_ = true;
  }

 private:
  std::string path_;
  std::string name_;
  mode_t type_;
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
class DirLister {
 public:
  DirLister();
  // Also leaves out every entry below `root` that `passOver` answers true for.
  DirLister(const std::string& root, PassOverFn passOver);
  Result<std::vector<DirEntry>> list(const std::string& dirPath) const;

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
