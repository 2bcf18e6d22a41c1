#pragma once

// The daemon's alarm when backups stop succeeding: while the schedule is
// enabled, the last success (logs/last-success.json) is checked at start and
// at every reading of the clock. When it is older than the configured age
// (or there is none and the daemon has run that long), the alarm goes off:
// at most once a day, until a backup succeeds again.

#include <functional>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/config.h"
#include "daemon/daemon_clock.h"

namespace ostrel {

// "超过 <hours> 小时没有成功的备份 (最近一次: <time or 无记录>)".
std::string alarmText(int64_t hours, std::optional<absl::Time> lastSuccess);

// How often, at most, the alarm goes off again while nothing succeeds.
inline constexpr absl::Duration kAlarmRepeat = absl::Hours(24);

class BackupAlarm {
 public:
  // What going off does: the real one logs a warn line, posts a notice and
  // sends a "/fail" ping (raiseBackupAlarm).
  using Raise = std::function<void(const NotifyConfig& notify, const std::string& message)>;

  // The daemon's start is the clock's wall time now.
  BackupAlarm(const DaemonClock& clock, Raise raise);

  // Checks once under `cfg` (a disabled schedule or an age of 0 checks
  // nothing).
  void check(const Config& cfg);

 private:
  const DaemonClock& clock_;
  Raise raise_;
  absl::Time started_;
  std::optional<absl::Time> lastAlarm_;
};

// The real alarm: a warn line, the desktop notice and the "/fail" ping.
void raiseBackupAlarm(const NotifyConfig& notify, const std::string& message);

}  // namespace ostrel
