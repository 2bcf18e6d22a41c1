/*
 * Builds and parses the two skippable frames that follow the archive's data frames: the index of
 * tar entries and the seek table. Encoding appends little-endian integers to a string; decoding
 * goes through a bounds-checked Reader and returns an error instead of a partly filled result. An
 * ArchiveIndexWriter is created, given its records with add() and ended once with finish(): raw_
 * collects encoded records, compress() moves them into packed_, and finish() puts the header in
 * front. decodeArchiveIndex runs the same layout backwards, checking the header before it unpacks
 * the records, then each record against its neighbour.
 */
#include "engine/seekable_format.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "engine/zstd_stream.h"

namespace ostrel {
namespace {

// The length is given because the tag ends in a NUL that counts: built from the literal alone, the
// view would stop at 7 bytes.
constexpr std::string_view kIndexTag{"OSTRIDX\0", 8};
constexpr size_t kSkippableHeaderBytes = 8;              // magic, content size
constexpr size_t kSeekEntryBytes = 12;                   // with checksums
// 48 bytes in all: tag, version, flags, then the four 64-bit counts in the order finish() writes
// them.
constexpr size_t kIndexHeaderBytes = 8 + 4 + 4 + 4 * 8;  // tag .. raw length
constexpr uint8_t kChecksumFlag = 0x80;
// Bits 2 to 6 of the descriptor. Bits 0 and 1 are left out, so a table that sets them is still
// accepted.
constexpr uint8_t kReservedBits = 0x7C;
constexpr int64_t kTarBlock = 512;
// The records are small beside the archive: a fast level, and a 1 MiB
// window (the records' encoder holds about 2 MiB).
constexpr int kIndexZstdLevel = 3;
constexpr int kIndexZstdWindowLog = 20;
constexpr size_t kIndexChunkBytes = 64 * 1024;

// Lowest byte first whatever the host's byte order: 0x184D2A5E goes out as 5E 2A 4D 18.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads little-endian integers from a span, refusing to read past its end.
class Reader {
 public:
  explicit Reader(std::span<const char> bytes) : bytes_(bytes) {}
  // pos_ moves only after a length check, so it never passes the end and this subtraction cannot
  // wrap.
  size_t left() const { return bytes_.size() - pos_; }
  size_t pos() const { return pos_; }
  bool u8(uint8_t& v) {
    uint64_t w = 0;
    if (!take(1, w)) return false;
    v = static_cast<uint8_t>(w);
    return true;
  }
  bool u32(uint32_t& v) {
    uint64_t w = 0;
    if (!take(4, w)) return false;
    v = static_cast<uint32_t>(w);
    return true;
  }
  bool u64(uint64_t& v) { return take(8, v); }
  // The length is compared with what is left, not added to pos_, so a huge length read from the
  // input cannot overflow. A refused read moves nothing.
  bool bytes(size_t n, std::string& out) {
    if (left() < n) return false;
    out.assign(bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  // Takes n bytes, at most 8, as one little-endian number: 00 02 00 00 gives 512. On a short span
  // neither v nor the position changes.
  bool take(size_t n, uint64_t& v) {
    if (left() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
      // higher bits.
      v |= uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    }
    pos_ += n;
    return true;
  }
  std::span<const char> bytes_;
  size_t pos_ = 0;
};

Error tableError(std::string_view what) { return Error("查找表格式错误: " + std::string(what)); }
Error indexError(std::string_view what) { return Error("索引格式错误: " + std::string(what)); }

// A u64 that must fit int64_t.
bool asSigned(uint64_t v, int64_t& out) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// Whether [entry.offset, end) holds the entry's header block and content.
bool holds(const IndexRecord& entry, int64_t end) {
  // Subtracting avoids the overflow that offset + 512 + size could meet with a size near the
  // int64_t limit. The callers pass block-aligned positions, so content that fits also fits with
  // its padding: at offset 0 with end 1536, a size of 1000 passes (1000 <= 1024); with end 1024 it
  // fails (1000 > 512).
  const int64_t span = end - entry.offset;
  return span >= kTarBlock && entry.size <= span - kTarBlock;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The field order here is the format: decodeArchiveIndex reads the same fields in the same order.
// A negative mtime survives the cast to unsigned and is cast back there.
void encodeRecord(std::string& raw, const IndexRecord& r) {
  putU32(raw, static_cast<uint32_t>(r.path.size()));
  raw += r.path;
  raw.push_back(r.type);
  putU32(raw, r.mode);
  putU64(raw, static_cast<uint64_t>(r.mtime));
  putU64(raw, static_cast<uint64_t>(r.size));
  putU64(raw, static_cast<uint64_t>(r.offset));
}

// The records' Zstandard frame decoded whole; fails on anything but exactly
// one frame of at most `limit` bytes.
Result<std::string> decodeRecordFrame(std::span<const char> frame, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(Error("ZSTD_createDCtx: 内存不足"));
  (void)ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kArchiveZstdWindowLog);
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(rc)) {
      return std::unexpected(indexError(std::string("记录无法解压: ") + ZSTD_getErrorName(rc)));
    }
    // Tested before appending, so out never grows past limit and the subtraction cannot wrap on
    // the next round.
    if (o.pos > limit - out.size()) return std::unexpected(indexError("记录长于所记长度"));
    out.append(chunk.data(), o.pos);
    if (rc == 0) break;  // the frame's end, its checksum held
    // All input is used and the output had room to spare, so the decoder holds nothing more to
    // give: the frame was cut short. Had the chunk been full, another round might still flush data
    // without new input.
    if (in.pos == in.size && o.pos < o.size) {
      return std::unexpected(indexError("记录的压缩帧不完整"));
    }
  }
  // A second frame after the first is refused here too, since the loop stops at the first frame's
  // end.
  if (in.pos != in.size) return std::unexpected(indexError("记录的压缩帧后还有数据"));
  return out;
}

}  // namespace

// Sums the 32-bit sizes in 64 bits. An i beyond the frame count gives the same result as the frame
// count itself, the end of the last frame.
int64_t SeekTable::compressedStart(size_t i) const {
  int64_t at = 0;
  for (size_t k = 0; k < i && k < frames.size(); ++k) at += frames[k].compressedBytes;
  return at;
}

int64_t SeekTable::decompressedStart(size_t i) const {
  int64_t at = 0;
  for (size_t k = 0; k < i && k < frames.size(); ++k) at += frames[k].decompressedBytes;
  return at;
}

std::vector<int64_t> SeekTable::decompressedStarts() const {
  std::vector<int64_t> starts;
  starts.reserve(frames.size() + 1);
  int64_t at = 0;
  starts.push_back(0);
  // The running sum is updated and pushed in one step: frames of 100 and 50 bytes give 0, 100,
  // 150.
  for (const SeekFrame& f : frames) starts.push_back(at += f.decompressedBytes);
  return starts;
}

std::optional<size_t> SeekTable::frameHolding(int64_t offset) const {
  if (offset < 0) return std::nullopt;
  int64_t at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Here `at` becomes the end of frame i, which is exclusive. With frames of 100 and 50 bytes,
    // offset 99 is in frame 0, offset 100 in frame 1, and offset 150 in none.
    at += frames[i].decompressedBytes;
    if (offset < at) return i;
  }
  return std::nullopt;
}

std::string encodeSeekTable(const SeekTable& table) {
  std::string out;
  putU32(out, kSeekTableMagic);
  // A skippable frame's size field leaves out its own 8-byte header: two frames give 2 * 12 + 9 =
  // 33, in a frame of 41 bytes.
  putU32(out, static_cast<uint32_t>(table.frames.size() * kSeekEntryBytes + kSeekTableFooterBytes));
  for (const SeekFrame& f : table.frames) {
    putU32(out, f.compressedBytes);
    putU32(out, f.decompressedBytes);
    putU32(out, f.checksum);
  }
  putU32(out, static_cast<uint32_t>(table.frames.size()));
  out.push_back(static_cast<char>(kChecksumFlag));
  putU32(out, kSeekableFooterMagic);
  return out;
}

// Looks at the last 9 bytes alone, so it takes either a fetched tail or the whole frame, as
// decodeSeekTable passes it. The size comes from the stored frame count and is not compared with
// the span here.
Result<int64_t> seekTableFrameSize(std::span<const char> footer) {
  if (footer.size() < static_cast<size_t>(kSeekTableFooterBytes)) {
    return std::unexpected(tableError("对象太短，没有查找表"));
  }
  Reader r(footer.last(kSeekTableFooterBytes));
  uint32_t count = 0, magic = 0;
  uint8_t descriptor = 0;
  // These reads take 4 + 1 + 4 bytes, exactly the footer's length, so they cannot fail and their
  // results go unchecked.
  r.u32(count);
  r.u8(descriptor);
  r.u32(magic);
  if (magic != kSeekableFooterMagic) return std::unexpected(tableError("末尾没有查找表的标记"));
  if ((descriptor & kReservedBits) != 0) return std::unexpected(tableError("描述字节的保留位不为 0"));
  if ((descriptor & kChecksumFlag) == 0) return std::unexpected(tableError("没有帧校验和"));
  // The count is widened before multiplying, because a 32-bit count times 12 can exceed 32 bits. A
  // count of 2 gives 8 + 24 + 9 = 41.
  return static_cast<int64_t>(kSkippableHeaderBytes) +
         static_cast<int64_t>(count) * static_cast<int64_t>(kSeekEntryBytes) +
         kSeekTableFooterBytes;
}

Result<SeekTable> decodeSeekTable(std::span<const char> frame) {
  const int64_t size = OSTREL_TRY(seekTableFrameSize(frame));
  // Once this holds, the frame has its header, its footer and whole entries between them. The
  // unchecked reads below and the subtraction that gives the count depend on it.
  if (static_cast<uint64_t>(size) != frame.size()) {
    return std::unexpected(tableError("长度与帧数不符"));
  }
  Reader r(frame);
  uint32_t magic = 0, content = 0;
  r.u32(magic);
  r.u32(content);
  if (magic != kSeekTableMagic) return std::unexpected(tableError("开头不是查找表帧"));
  if (content != frame.size() - kSkippableHeaderBytes) {
    return std::unexpected(tableError("帧长度与内容不符"));
  }
  SeekTable table;
  // Equal to the footer's count, since the lengths matched: (41 - 8 - 9) / 12 = 2.
  const size_t count = (frame.size() - kSkippableHeaderBytes - kSeekTableFooterBytes) / kSeekEntryBytes;
  table.frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    SeekFrame f;
    r.u32(f.compressedBytes);
    r.u32(f.decompressedBytes);
    r.u32(f.checksum);
    // The stream writer never cuts an empty frame, and frameHolding could never return one.
    if (f.compressedBytes == 0 || f.decompressedBytes == 0) {
      return std::unexpected(tableError("第 " + std::to_string(i + 1) + " 帧长度为 0"));
    }
    table.frames.push_back(f);
  }
  return table;
}

Result<std::unique_ptr<ArchiveIndexWriter>> ArchiveIndexWriter::create() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return std::unexpected(Error("ZSTD_createCCtx: 内存不足"));
  // From here the writer owns the context, and its destructor frees it. The constructor is
  // private, which rules out make_unique.
  std::unique_ptr<ArchiveIndexWriter> writer(new ArchiveIndexWriter(cctx));
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kIndexZstdLevel);
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, kIndexZstdWindowLog);
  return writer;
}

ArchiveIndexWriter::~ArchiveIndexWriter() { ZSTD_freeCCtx(cctx_); }

// Feeds all of raw_ to the encoder and appends what comes out to packed_. Without `end` the
// encoder may hold data back, so packed_ need not grow; with `end` the frame is flushed and
// closed.
Status ArchiveIndexWriter::compress(bool end) {
  ZSTD_inBuffer in{raw_.data(), raw_.size(), 0};
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  for (;;) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_compressStream2(cctx_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) {
      return std::unexpected(Error(std::string("压缩索引失败: ") + ZSTD_getErrorName(rc)));
    }
    packed_.append(chunk.data(), out.pos);
    // When ending, the return value is the amount still to be flushed, so only 0 means done.
    // Otherwise it is enough that the input was consumed.
    if (end ? rc == 0 : in.pos == in.size) break;
  }
  raw_.clear();
  return ok();
}

// Record order is not checked here, but decodeArchiveIndex refuses records whose offsets do not
// move forward past the previous entry, so callers must add them in tar order.
Status ArchiveIndexWriter::add(const IndexRecord& entry) {
  if (finished_) return std::unexpected(Error("压缩索引失败: 索引已结束"));
  const size_t before = raw_.size();
  encodeRecord(raw_, entry);
  // Counted as records arrive because compress() empties raw_; the header needs the total length
  // before compression.
  rawBytes_ += raw_.size() - before;
  ++records_;
  if (raw_.size() >= kIndexChunkBytes) return compress(false);
  return ok();
}

Result<std::string> ArchiveIndexWriter::finish(int64_t tarBytes, int64_t endOffset) {
  if (finished_) return std::unexpected(Error("压缩索引失败: 索引已结束"));
  // Set before the work starts, so a finish() that fails cannot be tried again on a half-ended
  // frame.
  finished_ = true;
  // Must come before the size is taken: until the frame is ended, packed_ lacks its last bytes.
  OSTREL_TRY(compress(true));
  const uint64_t content = kIndexHeaderBytes + packed_.size();
  // The skippable frame's size field has 32 bits, and a larger value would be truncated.
  if (content > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error("压缩索引失败: 索引超过 4 GiB"));
  }
  std::string out;
  out.reserve(kSkippableHeaderBytes + content);
  putU32(out, kArchiveIndexMagic);
  putU32(out, static_cast<uint32_t>(content));
  out += kIndexTag;
  putU32(out, kArchiveIndexVersion);
  putU32(out, 0);
  putU64(out, records_);
  putU64(out, static_cast<uint64_t>(tarBytes));
  putU64(out, static_cast<uint64_t>(endOffset));
  putU64(out, rawBytes_);
  out += packed_;
  // Swapping with an empty string releases the memory now, where clear() could keep the capacity.
  std::string().swap(packed_);
  return out;
}

Result<std::string> encodeArchiveIndex(const ArchiveIndex& index) {
  auto writer = OSTREL_TRY(ArchiveIndexWriter::create());
  for (const IndexRecord& entry : index.entries) OSTREL_TRY(writer->add(entry));
  return writer->finish(index.tarBytes, index.endOffset);
}

Result<ArchiveIndex> decodeArchiveIndex(std::span<const char> frame) {
  Reader r(frame);
  uint32_t magic = 0, content = 0, version = 0, flags = 0;
  std::string tag;
  if (!r.u32(magic) || !r.u32(content) || magic != kArchiveIndexMagic) {
    return std::unexpected(indexError("开头不是索引帧"));
  }
  // Eight bytes have been read, so this demands that the frame end exactly where its header says;
  // extra bytes are refused as well as missing ones.
  if (content != r.left()) return std::unexpected(indexError("帧长度与内容不符"));
  uint64_t count = 0, tarBytes = 0, endOffset = 0, rawBytes = 0;
  if (!r.bytes(kIndexTag.size(), tag) || tag != kIndexTag) {
    return std::unexpected(indexError("没有索引标记"));
  }
  if (!r.u32(version) || !r.u32(flags) || !r.u64(count) || !r.u64(tarBytes) || !r.u64(endOffset) ||
      !r.u64(rawBytes)) {
    return std::unexpected(indexError("索引头不完整"));
  }
  if (version != kArchiveIndexVersion) {
    return std::unexpected(indexError("不支持的版本 " + std::to_string(version)));
  }
  if (flags != 0) return std::unexpected(indexError("未知的标志 " + std::to_string(flags)));
  ArchiveIndex index;
  // The end marker needs two blocks after endOffset: with 10240 tar bytes it may start at 9216 at
  // the latest. A tar length below 1024 makes the right side negative, so no offset passes.
  if (!asSigned(tarBytes, index.tarBytes) || !asSigned(endOffset, index.endOffset) ||
      index.endOffset % kTarBlock != 0 || index.tarBytes % kTarBlock != 0 ||
      index.endOffset > index.tarBytes - 2 * kTarBlock) {
    return std::unexpected(indexError("tar 长度与结束标记的位置不符"));
  }
  // Kept in a named variable because the Reader below only views these bytes.
  const std::string raw =
      OSTREL_TRY(decodeRecordFrame(frame.subspan(r.pos()), rawBytes));
  // The frame decoder already refuses more than rawBytes; this catches fewer.
  if (raw.size() != rawBytes) return std::unexpected(indexError("记录长度与所记长度不符"));

  Reader rec(raw);
  // Each record takes at least its fixed fields and one byte of path, and
  // one tar block: the count cannot ask for more than the bytes hold.
  constexpr size_t kMinRecord = 4 + 1 + 1 + 4 + 8 + 8 + 8;
  // The minimum is 34 bytes, so 340 bytes admit at most 10 records. This must precede reserve(),
  // and dividing avoids the overflow that count * 34 could meet.
  if (count > raw.size() / kMinRecord) return std::unexpected(indexError("记录数与记录长度不符"));
  index.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string which = "第 " + std::to_string(i + 1) + " 条记录";
    IndexRecord e;
    uint32_t pathBytes = 0;
    uint8_t type = 0;
    uint64_t mtime = 0, size = 0, offset = 0;
    if (!rec.u32(pathBytes) || !rec.bytes(pathBytes, e.path) || !rec.u8(type) || !rec.u32(e.mode) ||
        !rec.u64(mtime) || !rec.u64(size) || !rec.u64(offset)) {
      return std::unexpected(indexError(which + "不完整"));
    }
    if (e.path.empty() || e.path.find('\0') != std::string::npos) {
      return std::unexpected(indexError(which + "的路径为空或含 NUL"));
    }
    e.type = static_cast<char>(type);
    // Any 64-bit pattern is accepted, since times before 1970 are negative; size and offset have
    // to pass asSigned.
    e.mtime = static_cast<int64_t>(mtime);
    // 07777 admits the setuid, setgid and sticky bits along with the nine permission bits.
    if (e.mode > 07777 || !asSigned(size, e.size) || !asSigned(offset, e.offset) ||
        e.offset % kTarBlock != 0) {
      return std::unexpected(indexError(which + "的权限、长度或位置无效"));
    }
    if (!index.entries.empty()) {
      const IndexRecord& prev = index.entries.back();
      // Each entry must leave room for the one before it, so offsets strictly increase and entries
      // cannot overlap.
      if (!holds(prev, e.offset)) {
        return std::unexpected(indexError(which + "的位置不在上一条目之后"));
      }
    }
    index.entries.push_back(std::move(e));
  }
  if (rec.left() != 0) return std::unexpected(indexError("记录后还有数据"));
  if (!index.entries.empty()) {
    const IndexRecord& last = index.entries.back();
    // The last entry has no successor to be checked against, so the end marker's position takes
    // that part.
    if (!holds(last, index.endOffset)) {
      return std::unexpected(indexError("最后一条目超出结束标记"));
    }
  }
  return index;
}

}  // namespace ostrel
