/*
 * Turns two counters advanced elsewhere, source bytes read and bytes uploaded, into progress
 * lines. tick() decides whether a line is due, finish() forces the last one, and both call line()
 * with the mutex held. line() then moves the baseline that the next interval and rate are measured
 * from.
 */
#include "cloud/stream_progress.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel {

StreamProgress::StreamProgress(const std::atomic<int64_t>* sourceDone, int64_t sourceTotal,
                               const std::atomic<int64_t>& uploaded, absl::Duration interval,
                               LineSink sink, ProgressClock clock)
    : sourceDone_(sourceDone),
      sourceTotal_(sourceTotal),
      uploaded_(uploaded),
      interval_(absl::ToChronoNanoseconds(interval)),
      sink_(sink ? std::move(sink) : [](const std::string& l) { printLog("upload", l); }),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  // start_ stays put for the estimate, while lastTime_ moves with each line.
  start_ = lastTime_ = clock_();
}

void StreamProgress::tick() {
  // Skipping is harmless here, since a later tick reads the same counters; finish() waits for the
  // lock instead, so its line is not lost.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  const TimePoint now = clock_();
  if (now - lastTime_ < interval_) return;
  // Files may have grown since the size pass.
  const int64_t done =
      std::min(sourceDone_ ? sourceDone_->load(std::memory_order_relaxed) : 0, sourceTotal_);
  const int64_t sent = uploaded_.load(std::memory_order_relaxed);
  // A standstill leaves lastTime_ alone, so the next rate covers the whole pause: 10 MB after 5 s
  // shows 2 MB/s.
  if (done == lastDone_ && sent == lastSent_) return;
  line(now, done, sent, false);
}

void StreamProgress::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  line(clock_(), sourceTotal_, uploaded_.load(std::memory_order_relaxed), true);
}

void StreamProgress::line(TimePoint now, int64_t done, int64_t sent, bool end) {
  const double seconds = std::chrono::duration<double>(now - lastTime_).count();
  const int64_t rate =
      seconds > 0 ? static_cast<int64_t>(static_cast<double>(sent - lastSent_) / seconds) : 0;
  int percent = sourceTotal_ > 0 ? static_cast<int>(done * 100 / sourceTotal_) : 0;
  if (!end) percent = std::min(percent, 99);
  // The rest of the source at the pace it has been read so far.
  absl::Duration eta;
  if (!end && done > 0 && done < sourceTotal_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
    // 1 GB of 4 GB read in 30 s leaves 90 s. The product is taken in double because nanoseconds
    // times bytes can overflow int64.
    eta = absl::Nanoseconds(static_cast<double>(elapsed.count()) *
                            static_cast<double>(sourceTotal_ - done) / static_cast<double>(done));
  }
  // Moved only after the rate is worked out, which needs the previous values.
  lastTime_ = now;
  lastDone_ = done;
  lastSent_ = sent;
  sink_(absl::StrFormat("进度: %3d%% (源 %s/%s) 已上传 %s %s/s ETA %s", percent, formatSize(done),
                        formatSize(sourceTotal_), formatSize(sent), formatSize(rate),
                        formatDurationShort(eta)));
}

}  // namespace ostrel
