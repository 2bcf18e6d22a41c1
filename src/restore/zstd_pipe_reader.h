#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/seekable_format.h"
#include "restore/byte_pipe.h"
#include "restore/chunk_source.h"

struct ZSTD_DCtx_s;

namespace ostrel {

// The error of bytes after the archive's last frame, at `offset` in the
// object (the one text for it, wherever it is found).
Error dataAfterArchiveError(int64_t offset);

// Decodes the Zstandard stream that arrives through a BytePipe, piece by
// piece, holding one input chunk and one output buffer.
//
// The stream is one complete frame (checksum included), or, for a seekable
// archive, its data frames followed by exactly the index frame and the seek
// table frame: the seek table must list every data frame as it was decoded
// (compressed and decompressed sizes, checksum) and the index must read
// and count the whole tar stream; the index is then kept for the caller.
class ZstdPipeReader final : public ChunkSource {
 public:
  static Result<std::unique_ptr<ZstdPipeReader>> create(BytePipe& in);
  ~ZstdPipeReader() override;
  ZstdPipeReader(const ZstdPipeReader&) = delete;
  ZstdPipeReader& operator=(const ZstdPipeReader&) = delete;

  // The next decoded bytes, valid until the next call; empty at the end of
  // the stream. Anything after the one frame, or after the data frames of
  // a seekable archive without its index and seek table, fails with the
  // offset in the stream where it starts. A failure of the pipe comes back
  // as it is (and downloadFailed() is then true); a failure to decode as
  // "解压备份失败: <reason>".
  Result<std::span<const char>> next() override;
  bool downloadFailed() const override { return pipeFailed_; }

  // Once next() has returned the end of a seekable archive: its index,
  // checked against its seek table and the frames decoded. Nothing for an
  // archive of one frame.
  std::optional<ArchiveIndex> takeIndex() { return std::move(index_); }

 private:
  ZstdPipeReader(ZSTD_DCtx_s* dctx, BytePipe& in);
  // Makes at least `n` bytes available from pos_ on, pulling more pieces;
  // false when the stream ends first.
  Result<bool> ensure(size_t n);
  // Takes `n` bytes from pos_ on into `out`.
  Result<bool> take(size_t n, std::string& out);
  // At the end of the data frames: the index frame, the seek table frame,
  // and then the end of the stream.
  Status readTrailer();
  void noteConsumed(size_t from, size_t to);
  int64_t offset() const { return consumed_ + static_cast<int64_t>(pos_); }

  ZSTD_DCtx_s* dctx_;
  BytePipe& in_;
  std::string chunk_;
  size_t pos_ = 0;
  int64_t consumed_ = 0;  // stream bytes before chunk_
  std::vector<char> out_;
  bool frameEnded_ = false;    // the last input completed a frame
  bool flushPending_ = false;  // the decoder may hold more output
  bool ended_ = false;
  bool pipeFailed_ = false;
  // The data frames as decoded, for the seek table.
  std::vector<SeekFrame> frames_;
  int64_t frameStart_ = 0;
  int64_t firstFrameEnd_ = 0;
  int64_t frameOut_ = 0;
  int64_t decodedBytes_ = 0;
  bool frameTooLarge_ = false;  // a frame beyond what a seek table can list
  uint32_t lastFour_ = 0;       // the last four bytes of input taken, little-endian
  std::optional<ArchiveIndex> index_;
};

}  // namespace ostrel
