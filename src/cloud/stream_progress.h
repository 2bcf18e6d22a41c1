#pragma once

// The progress lines of an upload made while its archive is written:
// "进度: 42% (源 1.0 GB/2.4 GB) 已上传 300.0 MB 5.0 MB/s ETA 3m", one
// interval after the start and then every interval while bytes move (the
// source read, or the bytes uploaded, which go on after the archive ended).
// The percentage and the estimate come from the source read against the
// size pass's total, the percentage held at 99 until the object is whole;
// the rate is that of the bytes uploaded since the previous line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "absl/time/time.h"
#include "cloud/body.h"
#include "cloud/transfer_progress.h"

namespace ostrel {

class StreamProgress {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  // `sourceDone` (may be null: nothing read yet) and `uploaded` are read
  // from any thread. `sink` defaults to the log's [upload] lines, `clock`
  // to the steady clock.
  StreamProgress(const std::atomic<int64_t>* sourceDone, int64_t sourceTotal,
                 const std::atomic<int64_t>& uploaded, absl::Duration interval,
                 LineSink sink = {}, ProgressClock clock = {});

  // A line when one is due; from any thread, one at a time (a thread that
  // finds another here goes on).
  void tick();
  // The object is whole: the last line, at 100%, once.
  void finish();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void line(TimePoint now, int64_t done, int64_t sent, bool end);

  const std::atomic<int64_t>* sourceDone_;
  const int64_t sourceTotal_;
  const std::atomic<int64_t>& uploaded_;
  const std::chrono::nanoseconds interval_;
  LineSink sink_;
  ProgressClock clock_;

  std::mutex mutex_;  // guards what follows
  TimePoint start_;
  TimePoint lastTime_;
  int64_t lastDone_ = 0;
  int64_t lastSent_ = 0;
  bool finished_ = false;
};

// A body that gives the progress lines their cadence while it is read.
class TickingBody final : public BodyReader {
 public:
  TickingBody(BodyReader& inner, StreamProgress& progress) : inner_(inner), progress_(progress) {}
  Result<Chunk> read(char* buf, size_t len) override {
    auto chunk = inner_.read(buf, len);
    progress_.tick();
    return chunk;
  }
  bool rewind() override { return inner_.rewind(); }

 private:
  BodyReader& inner_;
  StreamProgress& progress_;
};

}  // namespace ostrel
