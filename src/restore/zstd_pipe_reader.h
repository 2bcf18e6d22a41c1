#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "restore/byte_pipe.h"
#include "restore/chunk_source.h"

struct ZSTD_DCtx_s;

namespace ostrel {

// Decodes the Zstandard stream that arrives through a BytePipe, piece by
// piece, holding one input chunk and one output buffer.
class ZstdPipeReader final : public ChunkSource {
 public:
  static Result<std::unique_ptr<ZstdPipeReader>> create(BytePipe& in);
  ~ZstdPipeReader() override;
  ZstdPipeReader(const ZstdPipeReader&) = delete;
  ZstdPipeReader& operator=(const ZstdPipeReader&) = delete;

  // The next decoded bytes, valid until the next call; empty at the end of
  // the stream, which must also be the end of one complete frame (checksum
  // included): anything after that frame fails with its offset in the
  // stream. A failure of the pipe comes back as it is (and
  // downloadFailed() is then true); a failure to decode as
  // "解压备份失败: <reason>".
  Result<std::span<const char>> next() override;
  bool downloadFailed() const override { return pipeFailed_; }

 private:
  ZstdPipeReader(ZSTD_DCtx_s* dctx, BytePipe& in);
  static Error afterFrame(int64_t offset);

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
};

}  // namespace ostrel
