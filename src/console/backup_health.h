#pragma once

// The dashboard's health line: how the backups stand, from the records in
// logs/ alone (no COS request), so the dashboard costs no more than it did.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "console/dashboard.h"
#include "notify/run_record.h"

namespace ostrel {

// The run logs/current-run.json names: none, its process alive, or its
// process gone without having ended the run.
enum class CurrentRunState { None, Alive, Vanished };

// What the line is decided from.
struct HealthFacts {
  std::optional<std::string> notifyProblem;  // the [notify] values do not validate
  CurrentRunState current = CurrentRunState::None;
  std::vector<RunRecord> history;  // the last runs, oldest first
  std::optional<RunRecord> lastSuccess;
  int64_t alertAfterHours = 0;  // 0: no age counts as too old
};

// How many display columns of a failed run's error the line shows.
inline constexpr size_t kHealthErrorColumns = 60;

// The text after "🛡️ 备份状态: ", the first that holds: a [notify] problem,
// no record yet, a run in progress or one whose process vanished, the last
// run failed, no success for longer than the alarm age, the last success.
// Cancelled, skipped and busy runs count as neither failure nor success: the
// run before them decides.
std::string backupHealthText(const HealthFacts& facts, absl::Time now);

// The line's state from the files in logs/ and the configuration.
StatusInfo checkBackupHealthStatus();

// The state of logs/current-run.json (notify/current_run.h); an unreadable
// file counts as none.
CurrentRunState currentRunState();

}  // namespace ostrel
