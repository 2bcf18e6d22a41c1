#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "engine/tar_writer.h"
#include "engine/walk.h"
#include "util/path.h"

namespace ostrel {

// A regular file's content read ahead of the writer: what reading it gave at
// that time, for the writer to store as if it read the file itself.
struct FileContent {
  std::optional<Error> openError;  // the file could not be opened; nothing read
  std::vector<char> data;          // the bytes read, at most the recorded size
  std::optional<Error> shortfall;  // why fewer bytes than recorded were read
  bool grew = false;               // the file had more bytes than recorded
  std::optional<Error> closeError;
};

// A regular file stored with other content than it held: its read failed or
// it shrank partway (the rest of its recorded size is zero bytes), or it grew
// (only its recorded size was stored). The entry is in the archive.
struct ContentShortfall {
  int64_t recordedBytes = 0;  // the size in its header
  int64_t readBytes = 0;      // the bytes of the file stored
  bool grew = false;
  std::string cause;  // the failed read's error, or what happened to the file
};

// Reads a regular file of `size` recorded bytes whole, opening it as
// addRegularFile does. Logs nothing: every outcome is in the value.
FileContent readFileContent(const std::string& path, int64_t size);

// What the writer will need of an entry the listing called a regular file,
// read ahead of it: the entry's metadata (kept in `entry`) and, for a regular
// file of at most `bound` bytes, its whole content as readFileContent reads
// it. The metadata of a file that opens as a regular file is that of the open
// file, which saves looking its path up twice; otherwise it is the entry's
// own (DirEntry::info), as the writer reading alone would see it. A larger
// file only gets a hint to the system that its start will be read soon.
std::optional<FileContent> readRegularAhead(DirEntry& entry, int64_t bound);

// Writes the entry for one walked path (`path` under `root`, `d` its walk
// entry) into the archive. A regular file's content comes from `content`
// when it was read ahead with the size that `d.info()` gives, else from the
// file, read as it is written. The source directory itself writes nothing.
// Symbolic links that are not safe to store (unreadable, "..", absolute, a
// missing target) are left out with a warning and no error; every error
// returned means the path was not archived whole; when `shortfall` is given
// and the entry was written with other content than the file held, it is
// filled in (the error then says how). An error of kind Cancelled: `cancel`
// stopped the copy of a file's content, and the archive is not to be
// finished.
Status addTarEntry(TarWriter& tw, const std::string& root, const std::string& path,
                   const DirEntry& d, const FileContent* content = nullptr,
                   std::optional<ContentShortfall>* shortfall = nullptr,
                   const CancelToken& cancel = {});

// Writes a regular file's entry: `rel` as its name, ids 0 without names,
// permission bits only, and the size from `st` (the metadata read before the
// file is opened). Content that ends early is completed with zero bytes and
// content beyond that size is left out; both return an error. The content
// comes from `content` when given (read ahead with st.st_size as its size).
// `shortfall`, when given, says how the stored content differs (see
// ContentShortfall) whenever the entry was written whole in the archive.
Status addRegularFile(TarWriter& tw, const std::string& rel, const std::string& path,
                      const struct stat& st, const FileContent* content = nullptr,
                      std::optional<ContentShortfall>* shortfall = nullptr,
                      const CancelToken& cancel = {});

// The text of a symbolic link.
Result<std::string> readLinkText(const std::string& path);

}  // namespace ostrel
