#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "restore/disk_writer.h"
#include "restore/path_selection.h"
#include "restore/tar_stream.h"

namespace ostrel {

// A directory a partial restore has passed over: what it needs to be made
// later, should an entry below it be chosen.
struct PassedDirectory {
  mode_t mode = 0;
  bool hasTime = false;
  int64_t mtime = 0;
  long mtimeNsec = 0;
};

// What a partial restore writes: the chosen entries, and before each one the
// directories above it that the archive laid out and the selection passed over.
class SelectedWriter {
 public:
  SelectedWriter(DiskWriter& disk, PathSelection& selection)
      : disk_(disk), selection_(selection) {}

  // Whether the entry was written.
  Result<bool> write(TarStream& tar, const TarEntry& entry);
  // Notes a directory of the archive that the entries to come do not bring
  // (a restore from the index, which reads only the chosen entries).
  void pass(const std::string& path, const PassedDirectory& dir);

 private:
  Status writeAbove(const std::string& path);

  DiskWriter& disk_;
  PathSelection& selection_;
  std::unordered_map<std::string, PassedDirectory> passed_;
  std::unordered_set<std::string> made_;  // directories written or made
};

}  // namespace ostrel
