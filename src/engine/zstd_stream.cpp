#include "engine/zstd_stream.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace ostrel {
namespace {

Error zstdError(std::string_view what, size_t code) {
  return Error(std::string(what) + ": " + ZSTD_getErrorName(code));
}

// `value` clamped into what the library accepts for `param`.
int withinBounds(ZSTD_cParameter param, int64_t value) {
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(param);
  if (ZSTD_isError(bounds.error)) return static_cast<int>(std::clamp<int64_t>(value, 0, INT_MAX));
  return static_cast<int>(std::clamp<int64_t>(value, bounds.lowerBound, bounds.upperBound));
}

}  // namespace

Result<std::unique_ptr<ZstdStream>> ZstdStream::create(int fd, std::string name, int level,
                                                       int workers, int64_t jobBytes) {
  auto file = std::make_unique<FdSink>(fd, name);
  ByteSink& out = *file;
  auto stream = OSTREL_TRY(create(out, std::move(name), level, workers, jobBytes));
  stream->file_ = std::move(file);
  return stream;
}

Result<std::unique_ptr<ZstdStream>> ZstdStream::create(ByteSink& out, std::string name, int level,
                                                       int workers, int64_t jobBytes) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return std::unexpected(Error("ZSTD_createCCtx: 内存不足"));
  struct Setting {
    ZSTD_cParameter param;
    int value;
    const char* what;
  } const settings[] = {
      {ZSTD_c_compressionLevel, level, "zstd level"},
      {ZSTD_c_checksumFlag, 1, "zstd checksum"},
      {ZSTD_c_windowLog, kArchiveZstdWindowLog, "zstd window"},
  };
  for (const auto& s : settings) {
    size_t rc = ZSTD_CCtx_setParameter(cctx, s.param, s.value);
    if (ZSTD_isError(rc)) {
      ZSTD_freeCCtx(cctx);
      return std::unexpected(zstdError(s.what, rc));
    }
  }
  // A library built without threads refuses workers; it still compresses,
  // only on the caller's thread. Values beyond the library's bounds are
  // taken as its nearest bound.
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers,
                                           withinBounds(ZSTD_c_nbWorkers, std::max(workers, 1))))) {
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, withinBounds(ZSTD_c_jobSize, jobBytes));
  }
  return std::unique_ptr<ZstdStream>(new ZstdStream(cctx, nullptr, &out, std::move(name)));
}

ZstdStream::ZstdStream(ZSTD_CCtx_s* cctx, std::unique_ptr<FdSink> file, ByteSink* out,
                       std::string name)
    : cctx_(cctx),
      file_(std::move(file)),
      sink_(out),
      name_(std::move(name)),
      in_(ZSTD_CStreamInSize()),
      out_(ZSTD_CStreamOutSize()) {}

ZstdStream::~ZstdStream() { ZSTD_freeCCtx(cctx_); }

Status ZstdStream::fail(Error err) {
  error_ = err;
  return std::unexpected(std::move(err));
}

Status ZstdStream::writeOut(size_t n) {
  OSTREL_TRY(sink_->write({out_.data(), n}));
  bytesOut_ += static_cast<int64_t>(n);
  return ok();
}

Status ZstdStream::compress(std::span<const char> data, bool end) {
  if (error_) return std::unexpected(*error_);
  if (closed_) return fail(Error("zstd: 压缩流已关闭"));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(cctx_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return fail(zstdError("zstd", rc));
    if (out.pos > 0) {
      if (auto written = writeOut(out.pos); !written) return fail(written.error());
    }
    // With end, rc is what is still to be flushed; otherwise all input taken
    // is enough (the workers keep compressing in the background).
    if (end ? rc == 0 : in.pos == in.size) return ok();
  }
}

Status ZstdStream::write(std::span<const char> data) {
  if (data.empty()) return ok();
  if (error_ || closed_) return compress({}, false);  // the error it ended with
  bytesIn_ += static_cast<int64_t>(data.size());
  if (inputCounter_ != nullptr) {
    inputCounter_->fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  }
  if (data.size() <= in_.size() - inUsed_) {
    std::copy(data.begin(), data.end(), in_.begin() + static_cast<std::ptrdiff_t>(inUsed_));
    inUsed_ += data.size();
    return ok();
  }
  if (inUsed_ > 0) {
    OSTREL_TRY(compress({in_.data(), std::exchange(inUsed_, 0)}, false));
  }
  if (data.size() >= in_.size()) return compress(data, false);
  std::copy(data.begin(), data.end(), in_.begin());
  inUsed_ = data.size();
  return ok();
}

Status ZstdStream::close() {
  // The last input goes in before the end is asked for, as every other
  // input: handed over together with the end, a small archive would get a
  // frame sized to its content rather than the archive's own window.
  auto done = inUsed_ > 0 ? compress({in_.data(), std::exchange(inUsed_, 0)}, false) : ok();
  if (done) done = compress({}, true);
  closed_ = true;
  if (done && file_ == nullptr) done = sink_->close();
  return done;
}

}  // namespace ostrel
