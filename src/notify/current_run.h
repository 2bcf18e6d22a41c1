#pragma once

// logs/current-run.json: written when a run has taken the lock and starts
// its work, removed when it has ended and written its records. A file whose
// process is gone is a run that was killed outright (SIGKILL, power loss)
// and never got to say how it ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/workdir.h"

namespace ostrel {

struct CurrentRun {
  absl::Time start;
  int64_t pid = 0;
  bool operator==(const CurrentRun&) const = default;
};

// {"started_at": RFC 3339 with the local offset, "pid": n}.
std::string encodeCurrentRun(const CurrentRun& run);
Result<CurrentRun> parseCurrentRun(std::string_view text);

// Writes the file for a run of this process starting at `start` (in one
// step, mode 0644).
Status writeCurrentRun(absl::Time start);
// Removes the file; a missing file or a failure is ignored.
void removeCurrentRun();

// The run the file names when its process is gone; nothing when there is
// no file, its run is alive, or it cannot be read.
std::optional<CurrentRun> unfinishedRun();

// "上次备份未完成: <start> 开始的备份（进程 <pid>）没有结束".
std::string unfinishedRunText(const CurrentRun& run);

}  // namespace ostrel
