#pragma once

#include <string>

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

}  // namespace ostrel
