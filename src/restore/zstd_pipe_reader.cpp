#include "restore/zstd_pipe_reader.h"

#include <zstd.h>

#include <utility>

#include "absl/strings/str_format.h"

namespace ostrel {

Result<std::unique_ptr<ZstdPipeReader>> ZstdPipeReader::create(BytePipe& in) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return std::unexpected(Error("解压备份失败: 无法创建 Zstandard 解码器"));
  return std::unique_ptr<ZstdPipeReader>(new ZstdPipeReader(dctx, in));
}

ZstdPipeReader::ZstdPipeReader(ZSTD_DCtx_s* dctx, BytePipe& in)
    : dctx_(dctx), in_(in), out_(ZSTD_DStreamOutSize()) {}

ZstdPipeReader::~ZstdPipeReader() { ZSTD_freeDCtx(dctx_); }

// The one place that decides what may follow the archive's frame: nothing.
Error ZstdPipeReader::afterFrame(int64_t offset) {
  return Error(absl::StrFormat(
      "解压备份失败: Zstandard 帧之后还有多余的数据（备份文件的第 %d 字节起）", offset));
}

Result<std::span<const char>> ZstdPipeReader::next() {
  if (ended_) return std::span<const char>();
  for (;;) {
    if (frameEnded_ && pos_ < chunk_.size()) return std::unexpected(afterFrame(consumed_ + pos_));
    if (pos_ == chunk_.size() && !flushPending_) {
      auto piece = in_.pop();
      if (!piece) {
        pipeFailed_ = true;
        return std::unexpected(piece.error());
      }
      if (!*piece) {
        if (!frameEnded_) {
          return std::unexpected(Error("解压备份失败: 数据在 Zstandard 帧结束之前就结束了"));
        }
        ended_ = true;
        return std::span<const char>();
      }
      consumed_ += static_cast<int64_t>(chunk_.size());
      chunk_ = std::move(**piece);
      pos_ = 0;
      continue;
    }
    ZSTD_inBuffer in{chunk_.data(), chunk_.size(), pos_};
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const size_t r = ZSTD_decompressStream(dctx_, &out, &in);
    pos_ = in.pos;
    if (ZSTD_isError(r)) {
      return std::unexpected(Error(std::string("解压备份失败: ") + ZSTD_getErrorName(r)));
    }
    frameEnded_ = r == 0;
    flushPending_ = !frameEnded_ && out.pos == out.size;
    if (out.pos > 0) return std::span<const char>(out_.data(), out.pos);
  }
}

}  // namespace ostrel
