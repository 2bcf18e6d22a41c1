#include "cloud/transfer_progress.h"

#include <limits>

#include "absl/numeric/int128.h"
#include "absl/strings/str_format.h"
#include "cloud/upload_internal.h"
#include "core/log.h"
#include "core/text.h"
#include "util/environment.h"

namespace ostrel {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t clampToInt64(absl::int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

ProgressPacer::ProgressPacer(int64_t total, absl::Duration interval, FirstLine first,
                             ProgressSink sink, ProgressClock clock)
    : total_(total),
      interval_(interval),
      first_(first),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : ProgressClock(&std::chrono::steady_clock::now)) {
  start(0);
}

void ProgressPacer::start(int64_t done) {
  fresh_ = true;
  lastDone_ = done;
  // Only the rule that waits an interval needs to know when it began.
  lastTime_ = first_ == FirstLine::AfterInterval ? clock_() : TimePoint{};
}

void ProgressPacer::update(int64_t done) {
  if (finished_ || done == lastDone_) return;
  const TimePoint now = clock_();
  const bool firstNow = fresh_ && first_ == FirstLine::AtFirstBytes;
  if (firstNow || now - lastTime_ >= absl::ToChronoNanoseconds(interval_)) line(now, done);
}

void ProgressPacer::finish(int64_t done) {
  if (finished_) return;
  finished_ = true;
  line(clock_(), done);
}

void ProgressPacer::line(TimePoint now, int64_t done) {
  // The first line of the first-bytes rule has no span behind it: its bytes
  // count as one second's worth.
  int64_t span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastTime_).count();
  if ((fresh_ && first_ == FirstLine::AtFirstBytes) || span <= 0) span = kNanosPerSecond;
  ProgressLine l;
  l.done = done;
  l.total = total_;
  l.rate = clampToInt64(absl::int128(done - lastDone_) * kNanosPerSecond / span);
  if (total_ > 0 && l.rate > 0) {
    l.eta = absl::Nanoseconds(clampToInt64(absl::int128(total_ - done) * kNanosPerSecond / l.rate));
  }
  fresh_ = false;
  lastTime_ = now;
  lastDone_ = done;
  if (sink_) sink_(l);
}

void ProgressCounter::add(int64_t n) {
  const int64_t total = pacer_.total();
  const int64_t reached = done_.fetch_add(n, std::memory_order_relaxed) + n;
  if (reached >= total) {
    // The last line must not be skipped: wait for the pacer.
    std::lock_guard lock(mutex_);
    pacer_.finish(reached);
    return;
  }
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Read under the lock, so that lines never go back; the count at the
  // total is the last line's, whoever added its last bytes.
  if (const int64_t now = done(); now < total) pacer_.update(now);
}

void ProgressCounter::restart() {
  std::lock_guard lock(mutex_);
  pacer_.start(done());
}

void ProgressPrinter::operator()(const ProgressLine& line) const {
  printLog(level_, format_(line));
}

absl::Duration progressIntervalFromEnvironment() {
  return upload_internal::settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));
}

ProgressFormat transferFormat(std::string label) {
  return [label = std::move(label)](const ProgressLine& l) {
    int percent = 0;
    if (l.total > 0) {
      percent = static_cast<int>(static_cast<double>(l.done) / static_cast<double>(l.total) * 100);
    }
    return absl::StrFormat("%s: %3d%% (%s/%s) %s/s ETA %s", label, percent, formatSize(l.done),
                           formatSize(l.total), formatSize(l.rate), formatDurationShort(l.eta));
  };
}

}  // namespace ostrel
