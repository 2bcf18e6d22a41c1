#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "crypto/byte_sink.h"
#include "engine/seekable_format.h"
#include "engine/tar_output.h"
#include "util/bounded_queue.h"
#include "util/thread_group.h"

namespace ostrel {

// The tar stream compressed as independent Zstandard frames (the seekable
// layout, seekable_format.h), then the index of its entries and the seek
// table. A frame closes at the first entry start once it holds `frameTarget`
// bytes of tar; inside an entry too large for one frame, also when it
// reaches `frameTarget`. Frames are compressed on `workers` threads, one
// frame each, and written out in order on the caller's thread, so the sink
// is only ever called from there. The frames, and so the whole output, are
// the same whatever the number of workers.
class SeekableZstdStream final : public TarOutput {
 public:
  // `name` only labels error texts. Into `out`, which the stream does not
  // own; close() writes the trailing frames and then closes `out`.
  static Result<std::unique_ptr<SeekableZstdStream>> create(ByteSink& out, std::string name,
                                                            int workers,
                                                            int64_t frameTarget = kSeekableFrameTarget);
  // Into an open file it does not own.
  static Result<std::unique_ptr<SeekableZstdStream>> create(int fd, std::string name, int workers,
                                                            int64_t frameTarget = kSeekableFrameTarget);
  ~SeekableZstdStream() override;
  SeekableZstdStream(const SeekableZstdStream&) = delete;
  SeekableZstdStream& operator=(const SeekableZstdStream&) = delete;

  Status write(std::span<const char> data) override;
  Status close() override;
  const std::optional<Error>& failure() const override { return error_; }
  int64_t bytesIn() const override { return bytesIn_; }
  int64_t bytesOut() const override { return bytesOut_; }
  void countInputInto(std::atomic<int64_t>* counter) override { inputCounter_ = counter; }
  Status entryStarts(const IndexRecord& entry) override;
  Status endStarts() override;

  // The data frames written so far (all of them once closed).
  const SeekTable& seekTable() const { return table_; }

 private:
  struct Job {
    std::string input;  // freed once compressed
    uint32_t inputBytes = 0;
    std::string output;
    std::optional<Error> error;
    bool done = false;
  };

  SeekableZstdStream(std::unique_ptr<FdSink> file, ByteSink& out, std::string name,
                     std::unique_ptr<ArchiveIndexWriter> index, int64_t frameTarget);
  void startWorkers(int workers);
  void work();
  Status fail(Error err);
  // Hands the frame being filled to a worker (or compresses it here when no
  // worker runs).
  Status cutFrame();
  // Writes finished frames out in order until at most `pending` are left.
  Status drain(size_t pending);
  Status writeOut(std::span<const char> data);

  std::unique_ptr<FdSink> file_;
  ByteSink& sink_;
  std::string name_;
  std::unique_ptr<ArchiveIndexWriter> index_;
  const int64_t frameTarget_;
  int64_t bytesIn_ = 0;
  int64_t bytesOut_ = 0;
  std::atomic<int64_t>* inputCounter_ = nullptr;
  std::string frame_;           // the frame being filled
  bool insideLargeEntry_ = false;  // frames may close anywhere until the next entry
  std::optional<int64_t> endOffset_;
  SeekTable table_;
  std::deque<std::shared_ptr<Job>> pending_;  // handed out, in frame order
  size_t workers_ = 0;
  BoundedQueue<std::shared_ptr<Job>> queue_;
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  std::optional<Error> error_;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  ThreadGroup threads_;  // last: joined before the rest goes
};

}  // namespace ostrel
