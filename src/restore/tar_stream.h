#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/seekable_format.h"
#include "restore/archive_tree.h"
#include "restore/chunk_source.h"
#include "restore/entry_rules.h"

struct archive;
struct archive_entry;

namespace ostrel {

// One entry of the archive, checked against the restore's rules.
struct TarEntry {
  archive_entry* entry = nullptr;  // libarchive's, valid until the next entry
  std::string path;                // inside the restored directory; "" for the directory itself
  int64_t size = 0;                // bytes of content (regular files)
  ArchivedEntry::Kind kind = ArchivedEntry::Kind::File;
};

// Reads a tar stream, one entry at a time, with libarchive. Failures name their origin: the download (the pipe's
// verdict), or the archive's own bytes (the Zstandard frame, the tar stream,
// an entry the rules refuse).
class TarStream {
 public:
  static Result<std::unique_ptr<TarStream>> open(ChunkSource& source);
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // The next entry; nothing once the archive's end marker has been read.
  Result<std::optional<TarEntry>> next();
  // Hands the current entry's content to `onBlock` (bytes and their offset
  // in the file; holes are left out). An error of onBlock ends the reading
  // and comes back unchanged.
  Status readData(const std::function<Status(std::span<const char>, int64_t)>& onBlock);
  // After the end marker: the decoded stream must end there too. Fails with
  // the offset of the first byte after the marker when anything follows it
  // (or with the decoder's error, should the rest not decode: bytes after
  // the archive's frame).
  Status drain();

  // After drain(): whether `index` (a seekable archive's) describes the
  // entries read, one record each in order (offset of the first header,
  // path, type, mode, time, size), where the end marker starts and the
  // length of the tar stream. Fails with "备份的索引与归档内容不符: ...".
  Status checkIndex(const ArchiveIndex& index) const;

  // Whether the last failure came from the download rather than the archive's bytes.
  bool downloadFailed() const { return source_.downloadFailed(); }
  // Whether the last failure was the archive's (the frame, the tar stream,
  // an entry), not onBlock's.
  bool archiveFailed() const { return archiveFailed_; }

 private:
  explicit TarStream(ChunkSource& source) : source_(source) {}
  Error readError(const char* what);

  ChunkSource& source_;
  archive* reader_ = nullptr;
  std::optional<Error> sourceError_;  // what the decoder or the pipe reported
  ArchiveTree tree_;
  int64_t delivered_ = 0;  // decoded bytes handed to libarchive
  // Each entry as an index record would describe it, as a digest: a few
  // bytes per entry, for the check against a seekable archive's index.
  std::vector<uint64_t> digests_;
  int64_t endOffset_ = -1;
  bool archiveFailed_ = false;
};

}  // namespace ostrel
