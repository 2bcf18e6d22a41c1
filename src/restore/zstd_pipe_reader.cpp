/*
 * Turns the compressed pieces of the pipe into decoded bytes, at most one output buffer per call
 * of next(), and records the sizes and closing checksum of each data frame it completes. At a
 * frame boundary the next four bytes choose the path: another data frame is decoded, the index
 * magic hands over to readTrailer(), anything else is an error. readTrailer() holds the recorded
 * frames against the seek table and the index. chunk_, pos_ and consumed_ must change together,
 * since offset(), and with it frame sizes and error positions, is computed from them.
 */
#include "restore/zstd_pipe_reader.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

// More data frames than any archive has (64 TiB of tar at 4 MiB a frame):
// the list of frames stays bounded whatever the object holds.
constexpr size_t kMaxFrames = size_t{1} << 24;
// The largest index or seek table frame taken into memory.
constexpr int64_t kMaxTrailerFrame = int64_t{1} << 30;

// Little-endian whatever the host's byte order: 01 02 00 00 gives 513. Nothing is bounds-checked,
// so callers first make sure that four bytes are there.
uint32_t readU32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

Error decodeError(const std::string& what) { return Error("解压备份失败: " + what); }

}  // namespace

// The one place that decides what may follow the archive's frames.
Error dataAfterArchiveError(int64_t offset) {
  return Error(absl::StrFormat(
      "解压备份失败: Zstandard 帧之后还有多余的数据（备份文件的第 %d 字节起）", offset));
}

Result<std::unique_ptr<ZstdPipeReader>> ZstdPipeReader::create(BytePipe& in) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return std::unexpected(Error("解压备份失败: 无法创建 Zstandard 解码器"));
  return std::unique_ptr<ZstdPipeReader>(new ZstdPipeReader(dctx, in));
}

ZstdPipeReader::ZstdPipeReader(ZSTD_DCtx_s* dctx, BytePipe& in)
    : dctx_(dctx), in_(in), out_(ZSTD_DStreamOutSize()) {}

ZstdPipeReader::~ZstdPipeReader() { ZSTD_freeDCtx(dctx_); }

Result<bool> ZstdPipeReader::ensure(size_t n) {
  while (chunk_.size() - pos_ < n) {
    auto piece = in_.pop();
    if (!piece) {
      pipeFailed_ = true;
      return std::unexpected(piece.error());
    }
    if (!*piece) return false;
    // Only the bytes before pos_ are dropped, and the unread rest moves in front of the new piece,
    // so a refill leaves offset() unchanged: 10 bytes with pos_ 8 and consumed_ 100 give 108
    // before and after.
    consumed_ += static_cast<int64_t>(pos_);
    chunk_ = chunk_.substr(pos_) + **piece;
    pos_ = 0;
  }
  return true;
}

Result<bool> ZstdPipeReader::take(size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    // Asking for one byte at a time empties chunk_ piece by piece, rather than gathering all `n`
    // bytes there before copying them.
    if (!OSTREL_TRY(ensure(1))) return false;
    const size_t k = std::min(n - out.size(), chunk_.size() - pos_);
    out.append(chunk_, pos_, k);
    pos_ += k;
  }
  return true;
}

void ZstdPipeReader::noteConsumed(size_t from, size_t to) {
  // Each byte enters at the top and pushes the older ones down, which leaves the last four in
  // little-endian order. A range shorter than four keeps earlier bytes, so a checksum split across
  // two chunks still comes out whole.
  for (size_t i = std::max(from, to >= 4 ? to - 4 : size_t{0}); i < to; ++i) {
    lastFour_ = (lastFour_ >> 8) | (uint32_t{static_cast<unsigned char>(chunk_[i])} << 24);
  }
}

Status ZstdPipeReader::readTrailer() {
  // next() has only peeked at the magic, so this is still the end of the data frames.
  const int64_t indexStart = offset();
  std::string frames[2];
  const uint32_t magics[2] = {kArchiveIndexMagic, kSeekTableMagic};
  for (int i = 0; i < 2; ++i) {
    std::string head;
    if (!OSTREL_TRY(take(8, head))) {
      return std::unexpected(decodeError(i == 0 ? "索引帧不完整" : "索引帧之后没有查找表"));
    }
    if (readU32(head, 0) != magics[i]) {
      return std::unexpected(decodeError(
          absl::StrFormat("索引帧之后不是查找表（备份文件的第 %d 字节起）", offset() - 8)));
    }
    const int64_t size = readU32(head, 4);
    // The length field can claim almost 4 GiB, so it is checked before the body is read into
    // memory.
    if (size > kMaxTrailerFrame) {
      return std::unexpected(decodeError(i == 0 ? "索引帧过大" : "查找表帧过大"));
    }
    std::string body;
    if (!OSTREL_TRY(take(static_cast<size_t>(size), body))) {
      return std::unexpected(decodeError(i == 0 ? "索引帧不完整" : "查找表帧不完整"));
    }
    frames[i] = head + body;
  }
  if (OSTREL_TRY(ensure(1))) return std::unexpected(dataAfterArchiveError(offset()));

  auto table = decodeSeekTable(frames[1]);
  if (!table) return std::unexpected(Error::wrap("解压备份失败: %w", table.error()));
  // An oversized frame was recorded with clamped sizes, which a table entry could happen to equal,
  // so it is refused before the comparison.
  if (frameTooLarge_ || table->frames.size() != frames_.size()) {
    return std::unexpected(decodeError(absl::StrFormat(
        "查找表列出 %d 个数据帧，备份中有 %d 个", table->frames.size(), frames_.size())));
  }
  for (size_t i = 0; i < frames_.size(); ++i) {
    const SeekFrame& want = table->frames[i];
    const SeekFrame& got = frames_[i];
    if (want != got) {
      return std::unexpected(decodeError(absl::StrFormat(
          "查找表与第 %d 个数据帧不符（压缩 %d/%d 字节，解压 %d/%d 字节，校验和 %08x/%08x）", i + 1,
          want.compressedBytes, got.compressedBytes, want.decompressedBytes, got.decompressedBytes,
          want.checksum, got.checksum)));
    }
  }
  if (table->compressedBytes() != indexStart) {
    return std::unexpected(decodeError("查找表与索引帧的位置不符"));
  }
  auto index = decodeArchiveIndex(frames[0]);
  if (!index) return std::unexpected(Error::wrap("解压备份失败: %w", index.error()));
  if (index->tarBytes != decodedBytes_) {
    return std::unexpected(decodeError(absl::StrFormat("索引记录的 tar 长度 %d 与解压所得 %d 不符",
                                                       index->tarBytes, decodedBytes_)));
  }
  // Stored only after every check has passed, so a failed trailer leaves takeIndex() with nothing.
  index_ = std::move(*index);
  return ok();
}

Result<std::span<const char>> ZstdPipeReader::next() {
  if (ended_) return std::span<const char>();
  for (;;) {
    if (frameEnded_ && pos_ < chunk_.size()) {
      // What starts after a frame: another data frame, the index, or nothing.
      const int64_t at = offset();
      if (!OSTREL_TRY(ensure(4))) return std::unexpected(dataAfterArchiveError(at));
      const uint32_t magic = readU32(chunk_, pos_);
      if (magic == kArchiveIndexMagic) {
        OSTREL_TRY(readTrailer());
        ended_ = true;
        return std::span<const char>();
      }
      if (magic != ZSTD_MAGICNUMBER) return std::unexpected(dataAfterArchiveError(at));
      if (frames_.size() >= kMaxFrames) {
        return std::unexpected(decodeError(absl::StrFormat("数据帧超过 %d 个", kMaxFrames)));
      }
      frameEnded_ = false;
      frameStart_ = at;
    }
    // While flushPending_ is set the decoder runs again even without input, to hand over what did
    // not fit the last output buffer before a new piece is pulled.
    if (pos_ == chunk_.size() && !flushPending_) {
      auto piece = in_.pop();
      if (!piece) {
        pipeFailed_ = true;
        return std::unexpected(piece.error());
      }
      if (!*piece) {
        // frameEnded_ starts out false, so an empty stream fails here too.
        if (!frameEnded_) {
          return std::unexpected(Error("解压备份失败: 数据在 Zstandard 帧结束之前就结束了"));
        }
        // Several frames are a seekable archive, which ends in its index.
        if (frames_.size() > 1) {
          return std::unexpected(dataAfterArchiveError(firstFrameEnd_));
        }
        ended_ = true;
        return std::span<const char>();
      }
      consumed_ += static_cast<int64_t>(chunk_.size());
      chunk_ = std::move(**piece);
      pos_ = 0;
      // Back to the top, because the new piece may begin exactly at a frame boundary.
      continue;
    }
    ZSTD_inBuffer in{chunk_.data(), chunk_.size(), pos_};
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const size_t r = ZSTD_decompressStream(dctx_, &out, &in);
    noteConsumed(pos_, in.pos);
    pos_ = in.pos;
    if (ZSTD_isError(r)) {
      return std::unexpected(Error(std::string("解压备份失败: ") + ZSTD_getErrorName(r)));
    }
    frameOut_ += static_cast<int64_t>(out.pos);
    decodedBytes_ += static_cast<int64_t>(out.pos);
    // Zero means the frame is both fully decoded and fully flushed. The decoder stops at the
    // frame's end, so pos_ then marks the boundary.
    frameEnded_ = r == 0;
    if (frameEnded_) {
      const int64_t compressed = offset() - frameStart_;
      constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
      // Clamping keeps the 32-bit casts below from wrapping: a 5 GiB frame would otherwise be
      // recorded as 1 GiB.
      if (compressed > kMax || frameOut_ > kMax) frameTooLarge_ = true;
      frames_.push_back({static_cast<uint32_t>(std::min(compressed, kMax)),
                         static_cast<uint32_t>(std::min(frameOut_, kMax)), lastFour_});
      frameOut_ = 0;
      if (frames_.size() == 1) firstFrameEnd_ = offset();
    }
    flushPending_ = !frameEnded_ && out.pos == out.size;
    // An empty span tells the caller the stream is over, so input that produced no output yet goes
    // round the loop again.
    if (out.pos > 0) return std::span<const char>(out_.data(), out.pos);
  }
}

}  // namespace ostrel
