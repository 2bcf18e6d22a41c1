#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "absl/time/time.h"
#include "core/config.h"
#include "core/error.h"
#include "daemon/daemon_clock.h"
#include "daemon/wall_clock_wait.h"

namespace ostrel {

// The daemon's schedule: waits for each run time and starts the run, until
// a stop request. Every wall-clock reading goes through `clock`, every wait
// through `events`; `runBackup` is one scheduled run (its failure is
// logged here as "定时备份执行失败: ..."), which may also end the program
// (an empty source, a tmp/ that cannot be removed). A reload request reads
// the configuration file again into `cfg`.
//
// - The next run time is announced with the wait before it.
// - A run whose time went by while the machine slept (or the wall clock was
//   set forward past it) starts once, within `checkInterval` of waking, and
//   says how late it is.
// - A wall clock set back after a run does not give the same day a second
//   run: the next run time comes after the planned time of the last one.
// - A wall clock set with the run still ahead computes the run time again,
//   and announces it again where it changed.
// What one scheduled run tells the loop.
struct ScheduledRunResult {
  ScheduledRunResult(Status s = ok()) : status(std::move(s)) {}  // NOLINT: implicit on purpose

  Status status;                  // a failure is logged by the loop
  std::optional<int> endProgram;  // the run ends the program with this status
};

class ScheduleLoop {
 public:
  using RunBackup = std::function<ScheduledRunResult(const Config&)>;

  ScheduleLoop(WakeSource& events, const DaemonClock& clock, absl::Duration checkInterval,
               RunBackup runBackup);

  // `check` runs, while the schedule is enabled, before each wait and after
  // every reading of the clock during one (the daemon's alarm).
  void onClockCheck(std::function<void(const Config&)> check) { check_ = std::move(check); }

  // The status the program ends with.
  int run(Config& cfg);

 private:
  WakeSource& events_;
  const DaemonClock& clock_;
  absl::Duration checkInterval_;
  RunBackup runBackup_;
  std::function<void(const Config&)> check_;
};

}  // namespace ostrel
