#pragma once

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "restore/directory_chain.h"
#include "restore/tar_stream.h"

struct archive;
struct archive_entry;

namespace ostrel {

// Writes archive entries below one directory: modes and times as stored (a
// set-user-ID or set-group-ID bit only where the new file's owner or group
// is the stored one), no owners, runs of zeros as holes. Every name is made
// relative to its directory's open descriptor (DirectoryChain), never through
// a symbolic link, never by a ".." element or an absolute name. An entry
// whose name is taken is written in place of what is there (a directory
// only when it is empty; a directory given again keeps its contents).
// TarStream refuses what the restore's rules refuse before it gets here, hard
// links included; device nodes the restore passes over, and they are
// refused here too.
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
  // A directory's mode and times, set once its contents are written.
  struct DirFixup {
    std::string path;
    mode_t mode = 0;
    bool hasTimes = false;
    timespec times[2] = {};
  };
  // A file's content as it is written: runs of whole zero blocks left as holes.
  class FileContent;

  DiskWriter(std::string root, DirectoryChain chain, size_t blockSize, time_t start)
      : root_(std::move(root)), chain_(std::move(chain)), blockSize_(blockSize), start_(start) {}
  Status makeDirectory(archive_entry* dir, const std::string& path);
  Status writeFile(TarStream& tar, archive_entry* e, const std::string& path, int64_t size);
  Status makeSymlink(archive_entry* e, const std::string& path);
  Status makeFifo(archive_entry* e, const std::string& path);
  // Makes room for a new entry at `name` in `dirFd`: removes what is there,
  // a directory only when empty.
  Status clearName(int dirFd, const std::string& name, const std::string& path);
  mode_t modeFor(archive_entry* e, int fd) const;
  bool timesFor(archive_entry* e, timespec times[2]) const;

  std::string root_;
  DirectoryChain chain_;
  size_t blockSize_;
  time_t start_;  // the time for a time the entry does not store
  std::vector<DirFixup> fixups_;
  std::unordered_map<std::string, size_t> fixupIndex_;  // a directory's place in fixups_
};

}  // namespace ostrel
