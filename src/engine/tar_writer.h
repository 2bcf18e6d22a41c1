#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

struct archive;

namespace ostrel {

class TarOutput;

// The values of one tar header. Names are UTF-8 and use "/" as separator.
struct TarHeader {
  std::string name;
  mode_t type = S_IFREG;  // S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR or S_IFBLK
  mode_t mode = 0;        // permission bits, plus set-id and sticky bits
  int64_t size = 0;       // content bytes; regular files only
  int64_t mtime = 0;      // whole seconds since the epoch
  int64_t uid = 0;
  int64_t gid = 0;
  std::string userName;  // empty: none stored
  std::string groupName;
  std::string linkTarget;  // symbolic links only
  dev_t device = 0;        // character and block devices only
};

// A modification time rounded to the nearest second (halves up).
int64_t roundedMtime(const struct stat& st);

// A header from an entry's own metadata: its type, permission and special
// bits, rounded modification time, ids and the names looked up from them; the
// size for regular files only. Fails for kinds tar has no type for (sockets).
Result<TarHeader> headerFromMetadata(const struct stat& st, std::string_view linkTarget = {});

// A POSIX tar writer (ustar headers, pax records only where a value does not
// fit) writing into a Zstandard stream, with no padding after the two zero
// blocks that end the archive. It tells the output where each entry and the
// end marker start (for the index of a seekable archive). Access and change times are never stored.
//
// libarchive writes every entry that needs a pax record, and every kind but
// files, directories and links. The common entry (a short ASCII name, small
// ids, a plain size and time) is formatted here, byte for byte as libarchive
// formats it: libarchive's per-entry work costs more than reading a small
// file from the cache.
class TarWriter {
 public:
  enum class Headers { Own, LibarchiveOnly };  // the second: to compare with
  static Result<std::unique_ptr<TarWriter>> create(TarOutput& out, Headers headers = Headers::Own);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts an entry. A previous entry whose content fell short is completed
  // with zero bytes first.
  Status writeHeader(const TarHeader& header);

  // Writes content of the current entry. Accepts fewer bytes than offered
  // once the size in its header is reached.
  Result<size_t> writeData(std::span<const char> data);

  // Writes the end-of-archive marker.
  Status close();

  // Called with the count of every piece of content written (a file's own
  // bytes and the zeros that complete a short one), for progress lines.
  void setContentCounter(std::function<void(int64_t bytes)> counter) {
    contentCounter_ = std::move(counter);
  }

  // Scratch space for copying file content, reused for every file.
  std::span<char> copyBuffer() { return copyBuffer_; }

 private:
  TarWriter(struct archive* a, TarOutput& out, Headers headers);
  Error lastError() const;
  // Completes the current entry: the content still owed as zero bytes, then
  // the padding to a whole block.
  Status finishEntry();

  struct archive* archive_;
  TarOutput& out_;
  const Headers headers_;
  std::vector<char> copyBuffer_;
  std::function<void(int64_t)> contentCounter_;
  bool closed_ = false;
  bool libarchiveEntry_ = false;  // the current entry is libarchive's
  int64_t ownRemaining_ = 0;      // content still owed by an entry of our own
  int64_t ownPadding_ = 0;
};

}  // namespace ostrel
