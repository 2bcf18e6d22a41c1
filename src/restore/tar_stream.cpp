/*
 * Reads a tar stream through libarchive from a ChunkSource, holding each header to the entry rules
 * before the caller sees it. The caller opens the stream, takes entries with next() and their
 * bytes with readData(), and after the end calls drain() to see that nothing follows the archive.
 * Meanwhile next() keeps a digest of each header and the read callback counts the bytes delivered,
 * which lets checkIndex() compare an index with the archive without a second list of records.
 */
#include "restore/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/str_format.h"
#include "restore/zstd_pipe_reader.h"

namespace ostrel {
namespace {

ArchivedEntry describe(archive_entry* e) {
  ArchivedEntry d;
  const char* path = archive_entry_pathname(e);
  d.Path = path != nullptr ? path : "";
  d.HardLink = archive_entry_hardlink(e) != nullptr;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      d.EntryKind = ArchivedEntry::Kind::File;
      break;
    case AE_IFDIR:
      d.EntryKind = ArchivedEntry::Kind::Directory;
      break;
    case AE_IFLNK: {
      d.EntryKind = ArchivedEntry::Kind::Symlink;
      const char* target = archive_entry_symlink(e);
      d.LinkTarget = target != nullptr ? target : "";
      break;
    }
    case AE_IFIFO:
      d.EntryKind = ArchivedEntry::Kind::Fifo;
      break;
    case AE_IFCHR:
    case AE_IFBLK:
      d.EntryKind = ArchivedEntry::Kind::Device;
      break;
    default:
      d.EntryKind = ArchivedEntry::Kind::Other;
      break;
  }
  return d;
}

// The record an index holds for the entry `e` whose first header starts at
// `offset`: its name as stored, without a leading "./" or a trailing "/".
IndexRecord recordOf(archive_entry* e, int64_t offset) {
  // "./a/" becomes "a" and "./" becomes "", while a lone "/" stays, since the suffix loop keeps
  // one character.
  const char* stored = archive_entry_pathname(e);
  std::string_view name = stored != nullptr ? stored : "";
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  IndexRecord r;
  r.path = std::string(name);
  r.offset = offset;
  r.mode = static_cast<uint32_t>(archive_entry_perm(e) & 07777);
  r.mtime = archive_entry_mtime(e);
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      r.type = archive_entry_hardlink(e) != nullptr ? '1' : '0';
      r.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      break;
    case AE_IFDIR:
      r.type = '5';
      break;
    case AE_IFLNK:
      r.type = '2';
      break;
    case AE_IFCHR:
      r.type = '3';
      break;
    case AE_IFBLK:
      r.type = '4';
      break;
    case AE_IFIFO:
      r.type = '6';
      break;
    default:
      r.type = '?';
      break;
  }
  // Runs after the switch so that a hard link gets type '1' and size 0 whatever file type and size
  // libarchive reports for it.
  if (archive_entry_hardlink(e) != nullptr) {
    r.type = '1';
    r.size = 0;
  }
  return r;
}

// One 64-bit value an entry is kept in place of the whole record. Abseil's hash is not stable
// between processes, so digests may only be compared within the same run.
uint64_t digestOf(const IndexRecord& r) {
  return absl::HashOf(r.path, r.type, r.mode, r.mtime, r.size, r.offset);
}

Error indexMismatch(const std::string& what) {
  return Error("备份的索引与归档内容不符: " + what);
}

}  // namespace

Result<std::unique_ptr<TarStream>> TarStream::open(ChunkSource& source) {
  std::unique_ptr<TarStream> s(new TarStream(source));
  s->reader_ = archive_read_new();
  if (s->reader_ == nullptr) return std::unexpected(Error("读取 tar 数据失败: 无法创建读取器"));
  archive_read_support_format_tar(s->reader_);
  // Gives libarchive one piece at a time; an empty piece returns 0, which it takes as the end of
  // the data. The source's own error is kept in sourceError_ for readError(), since libarchive
  // would hand back only its text.
  auto onRead = [](archive* a, void* self, const void** buffer) -> la_ssize_t {
    auto& stream = *static_cast<TarStream*>(self);
    auto piece = stream.source_.next();
    if (!piece) {
      stream.sourceError_ = piece.error();
      archive_set_error(a, EIO, "%s", piece.error().message().c_str());
      return -1;
    }
    *buffer = piece->data();
    stream.delivered_ += static_cast<int64_t>(piece->size());
    return static_cast<la_ssize_t>(piece->size());
  };
  if (archive_read_open(s->reader_, s.get(), nullptr, onRead, nullptr) != ARCHIVE_OK) {
    s->archiveFailed_ = !s->downloadFailed();
    return std::unexpected(s->readError("读取 tar 数据失败"));
  }
  return s;
}

TarStream::~TarStream() {
  if (reader_ != nullptr) archive_read_free(reader_);
}

Error TarStream::readError(const char* what) {
  if (sourceError_) return *sourceError_;
  const char* text = archive_error_string(reader_);
  return Error(std::string(what) + ": " + (text != nullptr ? text : "未知错误"));
}

Result<std::optional<TarEntry>> TarStream::next() {
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(reader_, &e);
  if (r == ARCHIVE_EOF) {
    endOffset_ = archive_read_header_position(reader_);
    return std::optional<TarEntry>();
  }
  // Whatever is not ARCHIVE_OK fails, libarchive's warnings included; the archive is held at fault
  // only when the download did not fail.
  if (r != ARCHIVE_OK) {
    archiveFailed_ = !downloadFailed();
    return std::unexpected(readError("读取 tar 数据失败"));
  }
  // Recorded before the rules run and in header order, so that digests_ can be matched with the
  // index's entries position by position, the top directory included.
  digests_.push_back(digestOf(recordOf(e, archive_read_header_position(reader_))));
  const ArchivedEntry described = describe(e);
  auto path = checkArchivedEntry(described);
  if (path) {
    if (Status laid = tree_.add(*path, described); !laid) path = std::unexpected(laid.error());
  }
  if (!path) {
    archiveFailed_ = true;
    return std::unexpected(path.error());
  }
  const int64_t size = archive_entry_filetype(e) == AE_IFREG && archive_entry_size_is_set(e)
                           ? archive_entry_size(e)
                           : 0;
  // The entry pointer belongs to the reader and holds only until the following call of next().
  return std::optional<TarEntry>(TarEntry{e, std::move(*path), size, described.EntryKind});
}

Status TarStream::readData(const std::function<Status(std::span<const char>, int64_t)>& onBlock) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader_, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK) {
      archiveFailed_ = !downloadFailed();
      return std::unexpected(readError("读取 tar 数据失败"));
    }
    if (size == 0) continue;
    // Holes of a sparse file show as a jump in the offset: a block of 4096 bytes at 0 may be
    // followed by one at 1048576, so onBlock must place data by offset and not by adding up sizes.
    OSTREL_TRY(onBlock(std::span<const char>(static_cast<const char*>(block), size), offset));
  }
}

Status TarStream::drain() {
  // Where the end marker ends: what libarchive took of the bytes it was given.
  const int64_t end = archive_filter_bytes(reader_, 0);
  // With 12288 bytes delivered and 10240 taken, 2048 are surplus at once; with equal counts the
  // source must still be asked for one more piece, and only an empty one proves the end.
  bool more = delivered_ > end;
  while (!more) {
    auto piece = source_.next();
    if (!piece) {
      archiveFailed_ = !downloadFailed();
      return std::unexpected(piece.error());
    }
    if (piece->empty()) return ok();
    more = true;
  }
  archiveFailed_ = true;
  // Read on: bytes of a frame after the archive's own are the decoder's to
  // name.
  for (;;) {
    auto piece = source_.next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
  }
  return std::unexpected(Error(absl::StrFormat(
      "读取 tar 数据失败: tar 结束标记之后还有多余的数据（解压后的第 %d 字节起）", end)));
}

}  // namespace ostrel

namespace ostrel {

Status TarStream::checkIndex(const ArchiveIndex& index) const {
  if (index.entries.size() != digests_.size()) {
    return std::unexpected(indexMismatch(
        absl::StrFormat("索引有 %d 个条目，归档中有 %d 个", index.entries.size(), digests_.size())));
  }
  for (size_t i = 0; i < digests_.size(); ++i) {
    if (digestOf(index.entries[i]) != digests_[i]) {
      return std::unexpected(indexMismatch(
          absl::StrFormat("第 %d 个条目 %s", i + 1, index.entries[i].path)));
    }
  }
  // Offsets and delivered_ count from the start of this stream, so the comparison can hold only
  // for a stream that carried the whole archive and was read to its end.
  if (index.endOffset != endOffset_ || index.tarBytes != delivered_) {
    return std::unexpected(indexMismatch("tar 结束标记的位置或 tar 长度"));
  }
  return ok();
}

}  // namespace ostrel
