#pragma once

// The progress lines of the archive pass: "压缩进度: %3d%% (%s/%s) %s/s ETA
// %s" at level backup, the content read against the size pass's total, at
// the upload's cadence. The first comes one interval after the pass began,
// so a pass shorter than that prints none; the percentage stays at 99 until
// the last line says 100.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "cloud/transfer_progress.h"
#include "engine/archive.h"

namespace ostrel {

// A line's text; `last` makes it the 100% of the finished pass.
std::string archiveProgressText(const ProgressLine& line, bool last);

// The lines of one archive pass, as its listener.
class ArchiveProgress : public ArchiveListener {
 public:
  // `clock` defaults to the steady clock; tests pass their own.
  explicit ArchiveProgress(absl::Duration interval, ProgressClock clock = {});
  ArchiveProgress(const ArchiveProgress&) = delete;
  ArchiveProgress& operator=(const ArchiveProgress&) = delete;

  void passStarted(int64_t totalBytes) override;
  void contentStored(int64_t bytes) override;
  // The last line, unless the pass was shorter than one interval and
  // printed nothing.
  void passEnded() override;

 private:
  ProgressClock clock_;
  absl::Duration interval_;
  std::chrono::steady_clock::time_point started_;
  int64_t done_ = 0;
  bool printed_ = false;
  bool last_ = false;
  std::optional<ProgressPacer> pacer_;
};

}  // namespace ostrel
