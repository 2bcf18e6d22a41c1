#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "restore/tar_stream.h"

struct archive;
struct archive_entry;

namespace ostrel {

// Writes archive entries below one directory with libarchive's disk writer:
// modes and modification times as stored, no owners, runs of zeros as holes,
// and its secure options (nothing written through a symbolic link, no ".."
// element). Absolute names and everything else the restore's rules refuse
// never get here: TarStream has refused them; nor do device nodes, which
// the restore passes over.
class DiskWriter {
 public:
  // `root`: an existing directory given as an absolute path without links.
  static Result<std::unique_ptr<DiskWriter>> create(std::string root);
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Writes the current entry of `tar`, its content included.
  Status write(TarStream& tar, const TarEntry& entry);
  // Writes a directory made from `dir` (its mode and times) at `path`.
  Status writeDirectory(archive_entry* dir, const std::string& path);
  // Sets the directories' modes and times, which wait for their contents.
  Status finish();

 private:
  explicit DiskWriter(std::string root) : root_(std::move(root)) {}
  Error writeError(const char* what, const std::string& path);

  std::string root_;
  archive* disk_ = nullptr;
};

}  // namespace ostrel
