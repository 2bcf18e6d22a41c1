#pragma once

#include "core/error.h"

namespace ostrel {

// The working-directory layout. Every path is relative to the working
// directory, which the program never changes.
inline constexpr const char* kConfigDir = "config";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kTmpDir = "tmp";

// The configuration file.
inline constexpr const char* kConfigPath = "config/config.toml";
// The lock file of a run: it lives in tmp/, so it goes with tmp/.
inline constexpr const char* kPidFilePath = "tmp/backup.pid";
// The records every run leaves, and the schedule history.
inline constexpr const char* kLastRunPath = "logs/last-run.json";
inline constexpr const char* kLastSuccessPath = "logs/last-success.json";
inline constexpr const char* kScheduleHistoryPath = "logs/schedule-history.log";
// The run in progress, and the objects an upload left damaged.
inline constexpr const char* kCurrentRunPath = "logs/current-run.json";
inline constexpr const char* kDamagedKeysPath = "logs/damaged-keys.json";
// The day logs are logs/backup-YYYY-MM-DD.log.
inline constexpr const char* kDayLogPrefix = "logs/backup-";

// Creates config/, logs/ and tmp/ (mode 0755, with parents), stopping at the
// first failure. tmp/ stays empty until a run makes it again (0700).
Status setupDirectories();

// Removes tmp/ with everything in it and creates it again, mode 0700
// whatever the umask: it holds the archive of the whole source.
Status prepareTempDir();

}  // namespace ostrel
