#pragma once

#include <string>
#include <unordered_set>

#include "core/error.h"

namespace ostrel {

// An archive entry as the restore sees it.
struct ArchivedEntry {
  enum class Kind { File, Directory, Symlink, Other };
  std::string Path;        // the name as stored
  Kind EntryKind = Kind::File;
  std::string LinkTarget;  // symbolic links: the text of the link
  bool HardLink = false;   // stored as a hard link to an earlier entry
};

// The entry's path inside the restored directory, cleaned ("a/b"; "" for the
// directory itself), or why it may not be restored. Only regular files,
// directories and symbolic links are restored; a path must be relative and
// hold no ".." element; a link's text must be relative and, read from the
// link's own directory, stay inside the restored directory.
Result<std::string> checkArchivedEntry(const ArchivedEntry& entry);

// The symbolic links an archive has made so far (checked paths), so that a
// later entry below one, which would be written through it, is refused
// before the disk writer refuses it.
class LinkedPaths {
 public:
  void add(const std::string& path) { links_.insert(path); }
  // Fails when a parent of `path` is one of the links.
  Status check(const std::string& path) const;

 private:
  std::unordered_set<std::string> links_;
};

}  // namespace ostrel
