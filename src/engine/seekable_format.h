#pragma once

// The seekable archive layout: the tar stream as independent Zstandard
// frames, then two skippable frames every decoder passes over (so `zstd -d`
// still gives exactly the tar stream):
//
//   data frame 0 | ... | data frame N-1 | index frame | seek table frame
//
// The index frame (magic kArchiveIndexMagic) holds one record per tar entry,
// in tar order, with the offset of its first header in the tar stream. The
// seek table frame is the published Zstandard seekable format: one entry per
// data frame {compressed size, decompressed size, checksum} and a 9-byte
// footer {frame count, descriptor 0x80, kSeekableFooterMagic}. All integers
// are little-endian.
//
// The index frame's content: "OSTRIDX\0", u32 version (1), u32 flags (0),
// u64 record count, u64 tar bytes, u64 end offset, u64 raw record bytes, then
// one Zstandard frame (with its checksum) of the records, each: u32 path
// length, the path, u8 type, u32 mode, i64 mtime, u64 size, u64 offset.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

struct ZSTD_CCtx_s;

namespace ostrel {

// A data frame closes at the first entry boundary once it holds this much
// tar, or inside an entry larger than this when it reaches this much.
inline constexpr int64_t kSeekableFrameTarget = 4 << 20;
inline constexpr uint32_t kArchiveIndexMagic = 0x184D2A5A;
inline constexpr uint32_t kSeekTableMagic = 0x184D2A5E;
inline constexpr uint32_t kSeekableFooterMagic = 0x8F92EAB1;
inline constexpr int kSeekTableFooterBytes = 9;
inline constexpr uint32_t kArchiveIndexVersion = 1;

struct SeekFrame {
  uint32_t compressedBytes = 0;
  uint32_t decompressedBytes = 0;
  // The low 32 bits of XXH64 (seed 0) of the frame's decompressed bytes:
  // the same as the frame's own content checksum (its last 4 bytes).
  uint32_t checksum = 0;
  bool operator==(const SeekFrame&) const = default;
};

// The data frames of an object, in order. The helpers walk the list (linear
// in the frame count); for many look-ups take the starts once.
struct SeekTable {
  std::vector<SeekFrame> frames;

  // Where frame `i` starts in the object / in the tar stream (i may be the
  // frame count: the end of the last frame).
  int64_t compressedStart(size_t i) const;
  int64_t decompressedStart(size_t i) const;
  // The start of every frame in the tar stream and, last, the end of the
  // last one (frame count + 1 values).
  std::vector<int64_t> decompressedStarts() const;
  // The frame whose decompressed bytes hold tar offset `offset`; none past
  // the end or below 0.
  std::optional<size_t> frameHolding(int64_t offset) const;
  int64_t compressedBytes() const { return compressedStart(frames.size()); }
  int64_t decompressedBytes() const { return decompressedStart(frames.size()); }
  bool operator==(const SeekTable&) const = default;
};

struct IndexRecord {
  std::string path;  // as stored, without a leading "./"; directories without "/"
  char type = '0';   // the tar typeflag
  uint32_t mode = 0;  // permission bits
  int64_t mtime = 0;  // seconds
  int64_t size = 0;   // content bytes; 0 for non-files
  int64_t offset = 0;  // of the entry's first header (its pax header when it has one)
  bool operator==(const IndexRecord&) const = default;
};

// An entry's tar bytes are [offset, the next record's offset), the last
// one's [offset, endOffset).
struct ArchiveIndex {
  int64_t tarBytes = 0;   // the whole tar stream, end marker included
  int64_t endOffset = 0;  // where the end marker starts
  std::vector<IndexRecord> entries;
  bool operator==(const ArchiveIndex&) const = default;
};

// The index frame built one record at a time, the records compressed as
// they come: an archive of millions of entries holds tens of bytes for
// each here, not the records themselves.
class ArchiveIndexWriter {
 public:
  static Result<std::unique_ptr<ArchiveIndexWriter>> create();
  ~ArchiveIndexWriter();
  ArchiveIndexWriter(const ArchiveIndexWriter&) = delete;
  ArchiveIndexWriter& operator=(const ArchiveIndexWriter&) = delete;

  Status add(const IndexRecord& entry);
  // The whole index frame; the writer takes no more records.
  Result<std::string> finish(int64_t tarBytes, int64_t endOffset);
  uint64_t records() const { return records_; }

 private:
  explicit ArchiveIndexWriter(ZSTD_CCtx_s* cctx) : cctx_(cctx) {}
  Status compress(bool end);

  ZSTD_CCtx_s* cctx_;
  std::string raw_;     // records not yet compressed
  std::string packed_;  // their Zstandard frame so far
  uint64_t records_ = 0;
  uint64_t rawBytes_ = 0;
  bool finished_ = false;
};

// Whole skippable frames, ready to append to the object. The index fails
// only when it does not fit a skippable frame (4 GiB compressed) or the
// encoder cannot start.
std::string encodeSeekTable(const SeekTable& table);
Result<std::string> encodeArchiveIndex(const ArchiveIndex& index);

// The seek table frame's whole size, read from the object's last 9 bytes
// (the last 9 of `footer`); fails when they are not a seekable footer.
Result<int64_t> seekTableFrameSize(std::span<const char> footer);

// From the whole seek table frame / the whole index frame, as fetched from
// the bucket: every length, count and offset is checked against the bytes
// given and against each other. Errors start "查找表格式错误: " and
// "索引格式错误: ".
Result<SeekTable> decodeSeekTable(std::span<const char> frame);
Result<ArchiveIndex> decodeArchiveIndex(std::span<const char> frame);

}  // namespace ostrel
