#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// One entry reported by walkTree: its path as walked, its name and its type
// bits (S_IFMT) as the directory listing gave them. The metadata is read on
// demand without following links.
class DirEntry {
 public:
  DirEntry(std::string path, std::string name, mode_t type)
      : path_(std::move(path)), name_(std::move(name)), type_(type) {}

  const std::string& name() const { return name_; }
  mode_t type() const { return type_; }
  bool isDir() const { return type_ == S_IFDIR; }
  bool isSymlink() const { return type_ == S_IFLNK; }
  bool isRegular() const { return type_ == S_IFREG; }

  // lstat of the entry's path, read once and kept.
  Result<struct stat> info() const;

 private:
  friend class TreeWalker;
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

// Asked for every entry below the root, before it is reported: true passes
// it over (a directory is then not entered). `relPath` is the entry's path
// relative to the root ("a/b").
using PassOverFn = std::function<bool(std::string_view relPath, const DirEntry& d)>;

// Walks the tree under `root` depth first. The root is examined without
// following it; each entry is reported before its contents; the entries of a
// directory are read in full, sorted by name in byte order and visited in
// that order. Child paths are the parent's path joined with the name by "/"
// and cleaned. Symbolic links are reported, never entered. The program's own
// tmp/ (the directory that "tmp" names in the working directory when the walk
// starts), which holds the archive being written, is passed over silently
// where it lies below `root`; so is every entry `passOver` (when given)
// answers true for.
void walkTree(const std::string& root, const WalkFn& fn, const PassOverFn& passOver = nullptr);

}  // namespace ostrel
