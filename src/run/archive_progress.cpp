/*
 * Turns the byte counts of an archive pass into log lines through a ProgressPacer. passStarted()
 * resets the state and builds a new pacer, contentStored() feeds it the running total, and
 * passEnded() asks for the closing line; without a pacer the latter two do nothing. The pacer's
 * callback shares printed_ and last_ with these methods.
 */
#include "run/archive_progress.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel {

std::string archiveProgressText(const ProgressLine& l, bool last) {
  int percent = 100;
  if (!last) {
    // Files may have grown since they were measured: below 100 until the end.
    const double share =
        l.total > 0 ? static_cast<double>(l.done) / static_cast<double>(l.total) : 0.0;
    // The cast truncates: 1998 of 2000 gives 99, and the cap holds 2100 of 2000 there as well.
    percent = std::min(99, static_cast<int>(share * 100));
  }
  const absl::Duration eta = last ? absl::ZeroDuration() : std::max(l.eta, absl::ZeroDuration());
  return absl::StrFormat("压缩进度: %3d%% (%s/%s) %s/s ETA %s", percent, formatSize(l.done),
                         formatSize(l.total), formatSize(l.rate), formatDurationShort(eta));
}

ArchiveProgress::ArchiveProgress(absl::Duration interval, ProgressClock clock)
    : clock_(clock ? std::move(clock) : ProgressClock(&std::chrono::steady_clock::now)),
      interval_(interval) {}

void ArchiveProgress::passStarted(int64_t totalBytes) {
  started_ = clock_();
  done_ = 0;
  printed_ = false;
  last_ = false;
  pacer_.emplace(
      totalBytes, interval_, FirstLine::AfterInterval,
      [this](const ProgressLine& line) {
        printed_ = true;
        printLog("backup", archiveProgressText(line, last_));
      },
      clock_);
}

void ArchiveProgress::contentStored(int64_t bytes) {
  if (!pacer_) return;
  done_ += bytes;
  pacer_->update(done_);
}

void ArchiveProgress::passEnded() {
  if (!pacer_) return;
  if (!printed_ && clock_() - started_ < absl::ToChronoNanoseconds(interval_)) return;
  // Set before finish(), so that a line printed from there reads 100%.
  last_ = true;
  pacer_->finish(done_);
}

}  // namespace ostrel
