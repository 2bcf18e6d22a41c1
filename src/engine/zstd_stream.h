#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "crypto/byte_sink.h"
#include "engine/tar_output.h"

struct ZSTD_CCtx_s;

namespace ostrel {

// The compression level of every archive: a high-ratio level that still
// keeps up with reading the source on two cores (see bench/README.md).
inline constexpr int kArchiveZstdLevel = 11;

// Window of 8 MiB: what every decoder accepts by default.
inline constexpr int kArchiveZstdWindowLog = 23;

// Input per worker job unless a plan says otherwise. The library's default
// for this level and window is 32 MiB, which costs about 76 MiB per worker;
// 8 MiB jobs (each still seeing the data before it through the overlap)
// cost about 37 MiB per worker for about 1.1% in size. How many workers, and
// which job size, follows the machine: see compression_plan.h.
inline constexpr int64_t kArchiveZstdJobSize = 8 << 20;

// A Zstandard encoder writing one frame, with a content checksum, into an
// open file or into a sink (the age encryptor, for an encrypted archive).
// Jobs of `jobBytes` of input are compressed on `workers` threads of the
// encoder while the caller keeps feeding input; the content the frame
// decodes to is the same whatever the two values. After a failure every
// later call returns the same error.
class ZstdStream final : public TarOutput {
 public:
  // `name` only labels error texts. The stream does not own `fd`.
  static Result<std::unique_ptr<ZstdStream>> create(int fd, std::string name,
                                                    int level = kArchiveZstdLevel, int workers = 1,
                                                    int64_t jobBytes = kArchiveZstdJobSize);
  // The same into `out`, which the stream does not own; close() ends the
  // frame and then closes `out`.
  static Result<std::unique_ptr<ZstdStream>> create(ByteSink& out, std::string name,
                                                    int level = kArchiveZstdLevel, int workers = 1,
                                                    int64_t jobBytes = kArchiveZstdJobSize);
  ~ZstdStream();
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // May keep up to one input buffer of `data` before it is compressed; a
  // failure to write it out then comes back from a later call.
  Status write(std::span<const char> data) override;

  // Ends the frame (last block and checksum) and writes it out.
  Status close() override;

  // The error the stream failed with (every later call returns it); none
  // while it is sound.
  const std::optional<Error>& failure() const override { return error_; }

  // Bytes handed to write() so far (the uncompressed stream), and bytes
  // handed to the sink.
  int64_t bytesIn() const override { return bytesIn_; }
  int64_t bytesOut() const override { return bytesOut_; }
  // Adds the bytes handed to write() to `counter` too, which another thread
  // may read (a progress line).
  void countInputInto(std::atomic<int64_t>* counter) override { inputCounter_ = counter; }

 private:
  ZstdStream(ZSTD_CCtx_s* cctx, std::unique_ptr<FdSink> file, ByteSink* out, std::string name);
  Status compress(std::span<const char> data, bool end);
  Status writeOut(size_t n);
  Status fail(Error err);

  ZSTD_CCtx_s* cctx_;
  std::unique_ptr<FdSink> file_;  // when writing into a file
  ByteSink* sink_;
  std::string name_;
  int64_t bytesIn_ = 0;
  int64_t bytesOut_ = 0;
  std::atomic<int64_t>* inputCounter_ = nullptr;
  // Small writes (a tar header, a small file) are gathered here: each call
  // into the encoder costs about as much as compressing a few hundred bytes.
  std::vector<char> in_;
  size_t inUsed_ = 0;
  std::vector<char> out_;
  std::optional<Error> error_;
  bool closed_ = false;
};

}  // namespace ostrel
