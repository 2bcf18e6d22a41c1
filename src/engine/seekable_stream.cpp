/*
 * Cuts the incoming tar stream into frames, compresses them on worker threads and writes them in
 * order, followed by the index and the seek table. The caller announces an entry with
 * entryStarts() before writing its bytes, calls endStarts() before the end marker, and finishes
 * with close(). A cut frame becomes a Job held both in pending_, which keeps the output order, and
 * in queue_, which feeds the workers; doneMutex_ guards the hand-back. The first failure stays in
 * error_ and is returned by later calls.
 */
#include "engine/seekable_stream.h"

#include <zstd.h>

#include <algorithm>
#include <utility>

#include "engine/zstd_stream.h"

namespace ostrel {
namespace {

constexpr int64_t kTarBlock = 512;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// An encoder for whole frames: the archive's level and window, with the
// content checksum (the content size goes into every frame's header).
Result<CCtxPtr> frameEncoder() {
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected(Error("ZSTD_createCCtx: 内存不足"));
  const std::pair<ZSTD_cParameter, int> settings[] = {
      {ZSTD_c_compressionLevel, kArchiveZstdLevel},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_windowLog, kArchiveZstdWindowLog},
  };
  for (const auto& [param, value] : settings) {
    const size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(rc)) return std::unexpected(Error(std::string("zstd: ") + ZSTD_getErrorName(rc)));
  }
  return cctx;
}

// Sizing the output to the bound lets one call finish the frame. ZSTD_compress2 begins a new frame
// each time and keeps the parameters, so one context can serve many independent frames.
Status compressFrame(ZSTD_CCtx* cctx, const std::string& input, std::string& output) {
  output.resize(ZSTD_compressBound(input.size()));
  const size_t n = ZSTD_compress2(cctx, output.data(), output.size(), input.data(), input.size());
  if (ZSTD_isError(n)) return std::unexpected(Error(std::string("zstd: ") + ZSTD_getErrorName(n)));
  output.resize(n);
  return ok();
}

// The frame's content checksum: its last four bytes, little-endian.
uint32_t frameChecksum(const std::string& frame) {
  // Relies on frameEncoder turning the checksum on; without it these bytes would be compressed
  // data.
  uint32_t v = 0;
  if (frame.size() < 4) return v;
  for (size_t i = 0; i < 4; ++i) {
    v |= uint32_t{static_cast<unsigned char>(frame[frame.size() - 4 + i])} << (8 * i);
  }
  return v;
}

// The tar bytes of an entry of `size` content bytes with one header block.
int64_t entryTarBytes(int64_t size) {
  // Rounds the content up to whole blocks: 1000 bytes take 512 + 1024 = 1536, and an empty entry
  // takes 512.
  return kTarBlock + (size + kTarBlock - 1) / kTarBlock * kTarBlock;
}

}  // namespace

Result<std::unique_ptr<SeekableZstdStream>> SeekableZstdStream::create(ByteSink& out,
                                                                      std::string name,
                                                                      int workers,
                                                                      int64_t frameTarget) {
  auto index = OSTREL_TRY(ArchiveIndexWriter::create());
  // Frames are cut on block boundaries; the seek table counts in 32 bits.
  frameTarget = std::clamp<int64_t>(frameTarget / kTarBlock * kTarBlock, kTarBlock, 256 << 20);
  std::unique_ptr<SeekableZstdStream> stream(
      new SeekableZstdStream(nullptr, out, std::move(name), std::move(index), frameTarget));
  // Started after construction is complete, because the threads use the stream's members at once.
  stream->startWorkers(std::max(workers, 1));
  return stream;
}

Result<std::unique_ptr<SeekableZstdStream>> SeekableZstdStream::create(int fd, std::string name,
                                                                      int workers,
                                                                      int64_t frameTarget) {
  auto file = std::make_unique<FdSink>(fd, name);
  // The sink lives on the heap, so this reference stays valid when its owner moves into file_
  // below.
  ByteSink& out = *file;
  auto stream = OSTREL_TRY(create(out, std::move(name), workers, frameTarget));
  stream->file_ = std::move(file);
  return stream;
}

SeekableZstdStream::SeekableZstdStream(std::unique_ptr<FdSink> file, ByteSink& out,
                                       std::string name, std::unique_ptr<ArchiveIndexWriter> index,
                                       int64_t frameTarget)
    : file_(std::move(file)),
      sink_(out),
      name_(std::move(name)),
      index_(std::move(index)),
      frameTarget_(frameTarget),
      queue_(64) {
  frame_.reserve(static_cast<size_t>(frameTarget_) + 64 * 1024);
}

SeekableZstdStream::~SeekableZstdStream() {
  // Frames still queued are not wanted any more.
  stopping_ = true;
  // With stopping_ already set, workers drop the jobs they still pop and leave done unset. Nobody
  // waits for those, since drain() runs on the caller's thread.
  queue_.close();
  threads_.join();
}

void SeekableZstdStream::startWorkers(int workers) {
  // A thread the system refuses leaves fewer workers; with none at all the
  // frames are compressed on the caller's thread.
  for (int i = 0; i < workers; ++i) {
    if (threads_.start([this] { work(); })) break;
    ++workers_;
  }
}

// Each worker has its own context, as a context cannot serve two threads at once.
void SeekableZstdStream::work() {
  auto cctx = frameEncoder();
  while (auto job = queue_.pop()) {
    if (stopping_) continue;
    // A worker without an encoder still takes jobs and marks them failed; leaving them unanswered
    // would make drain() wait forever.
    Status done = cctx ? compressFrame(cctx->get(), (*job)->input, (*job)->output)
                       : Status(std::unexpected(cctx.error()));
    // Frees the tar bytes early, so a finished frame waiting for its turn holds just its
    // compressed form.
    std::string().swap((*job)->input);
    {
      // Setting done under the lock publishes output and error too: drain() reads them after it
      // has seen done under the same mutex.
      std::lock_guard lock(doneMutex_);
      if (!done) (*job)->error = done.error();
      (*job)->done = true;
    }
    doneChanged_.notify_all();
  }
}

Status SeekableZstdStream::fail(Error err) {
  error_ = err;
  return std::unexpected(std::move(err));
}

Status SeekableZstdStream::writeOut(std::span<const char> data) {
  OSTREL_TRY(sink_.write(data));
  bytesOut_ += static_cast<int64_t>(data.size());
  return ok();
}

Status SeekableZstdStream::cutFrame() {
  if (frame_.empty()) return ok();
  auto job = std::make_shared<Job>();
  // Recorded now because the worker frees the input. It fits 32 bits: the target is at most 256
  // MiB and a frame at most twice that.
  job->inputBytes = static_cast<uint32_t>(frame_.size());
  job->input = std::exchange(frame_, std::string());
  frame_.reserve(static_cast<size_t>(frameTarget_) + 64 * 1024);
  // Without workers the frame is compressed here and written at once, so nothing stays pending.
  if (workers_ == 0) {
    auto cctx = frameEncoder();
    job->done = true;
    if (!cctx) {
      job->error = cctx.error();
    } else if (auto done = compressFrame(cctx->get(), job->input, job->output); !done) {
      job->error = done.error();
    }
    pending_.push_back(std::move(job));
    return drain(0);
  }
  // Queued here first, on the caller's thread, so pending_ follows the order of the cuts whichever
  // worker finishes first.
  pending_.push_back(job);
  queue_.push(std::move(job));
  // Leaves at most one unwritten frame per worker, which bounds the memory held when the sink or
  // the compression is slow.
  return drain(workers_);
}

Status SeekableZstdStream::drain(size_t pending) {
  while (!pending_.empty()) {
    std::shared_ptr<Job> job = pending_.front();
    {
      std::unique_lock lock(doneMutex_);
      // Within the limit, it returns as soon as the oldest frame is unfinished; above it, it waits
      // for that frame. With a limit of 2 and three unfinished frames, it waits for the first,
      // writes it, then returns if the second is not ready.
      if (pending_.size() <= pending && !job->done) return ok();
      doneChanged_.wait(lock, [&] { return job->done; });
    }
    pending_.pop_front();
    if (job->error) return fail(*job->error);
    // Entries are added in write order, which is what lets SeekTable find a frame's start by
    // summing sizes.
    table_.frames.push_back({static_cast<uint32_t>(job->output.size()),
                             job->inputBytes, frameChecksum(job->output)});
    if (auto written = writeOut(job->output); !written) return fail(written.error());
  }
  return ok();
}

Status SeekableZstdStream::write(std::span<const char> data) {
  if (error_) return std::unexpected(*error_);
  if (closed_) return fail(Error("zstd: 压缩流已关闭"));
  bytesIn_ += static_cast<int64_t>(data.size());
  if (inputCounter_ != nullptr) {
    inputCounter_->fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  }
  while (!data.empty()) {
    // Inside a large entry a frame closes at the target; elsewhere only at
    // an entry's start, or past twice the target should an entry's headers
    // have made it larger than it looked.
    const int64_t limit = insideLargeEntry_ ? frameTarget_ : 2 * frameTarget_;
    // Never negative: entryStarts() cuts a frame that has reached the target before it lowers the
    // limit. With a 4 MiB target and 3 MiB buffered, 10 MiB written inside a large entry cuts
    // after 1, 5 and 9 MiB and leaves 1 MiB in the buffer.
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(limit - static_cast<int64_t>(frame_.size()), data.size()));
    frame_.append(data.data(), n);
    data = data.subspan(n);
    if (static_cast<int64_t>(frame_.size()) >= limit) OSTREL_TRY(cutFrame());
  }
  return ok();
}

Status SeekableZstdStream::entryStarts(const IndexRecord& entry) {
  if (error_) return std::unexpected(*error_);
  // The recorded offset must be the exact position of the next byte, or the index would point into
  // the wrong place.
  if (entry.offset != bytesIn_ || bytesIn_ % kTarBlock != 0) {
    return fail(Error("tar 条目的起点不在块边界上"));
  }
  // Cut before the new entry's bytes arrive, so the next frame begins with its header.
  if (static_cast<int64_t>(frame_.size()) >= frameTarget_) OSTREL_TRY(cutFrame());
  // The header block counts: with a 4 MiB target, a file of exactly 4 MiB is already large.
  insideLargeEntry_ = entryTarBytes(entry.size) > frameTarget_;
  if (auto added = index_->add(entry); !added) return fail(added.error());
  return ok();
}

Status SeekableZstdStream::endStarts() {
  if (error_) return std::unexpected(*error_);
  if (bytesIn_ % kTarBlock != 0) return fail(Error("tar 结束标记的起点不在块边界上"));
  if (static_cast<int64_t>(frame_.size()) >= frameTarget_) OSTREL_TRY(cutFrame());
  insideLargeEntry_ = false;
  endOffset_ = bytesIn_;
  return ok();
}

Status SeekableZstdStream::close() {
  if (error_) return std::unexpected(*error_);
  if (closed_) return fail(Error("zstd: 压缩流已关闭"));
  // Set first, so a close() that fails partway is not run a second time.
  closed_ = true;
  OSTREL_TRY(cutFrame());
  // Waits for every data frame, since the index must follow them and table_ is complete only once
  // they are written.
  OSTREL_TRY(drain(0));
  auto index = index_->finish(bytesIn_, endOffset_.value_or(bytesIn_));
  if (!index) return fail(index.error());
  if (auto written = writeOut(*index); !written) return fail(written.error());
  // Must be the last thing written: readers find the table from the object's final 9 bytes.
  if (auto written = writeOut(encodeSeekTable(table_)); !written) return fail(written.error());
  // Only a sink passed in by the caller is closed here. With a descriptor, file_ is set and
  // close() is not called on it.
  if (file_ == nullptr) {
    if (auto closed = sink_.close(); !closed) return fail(closed.error());
  }
  return ok();
}

}  // namespace ostrel
