#pragma once

#include <string>

#include "core/error.h"

namespace ostrel {

// An archive entry as the restore sees it.
struct ArchivedEntry {
  enum class Kind { File, Directory, Symlink, Fifo, Device, Other };
  std::string Path;        // the name as stored
  Kind EntryKind = Kind::File;
  std::string LinkTarget;  // symbolic links: the text of the link
  bool HardLink = false;   // stored as a hard link to an earlier entry
};

// The entry's path inside the restored directory, cleaned ("a/b"; "" for the
// directory itself), or why it may not be restored. Regular files,
// directories, symbolic links and named pipes are restored, device nodes
// passed over; any other kind is refused. A path must be relative and hold
// no ".." element; a link's text must be relative and, read from the link's
// own directory, stay inside the restored directory. What an entry means
// beside the entries before it is ArchiveTree's to judge.
Result<std::string> checkArchivedEntry(const ArchivedEntry& entry);

}  // namespace ostrel
