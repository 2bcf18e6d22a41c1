#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/workdir.h"

namespace ostrel {

// One log file of the listing.
struct LogFileInfo {
  std::string Name;  // the entry's name, without the directory
  int64_t Size = 0;  // bytes
  absl::Time ModTime;
};

// Whether an entry name names a log file: it ends in ".log", in exactly these
// lower-case characters (".log" alone qualifies).
bool isLogFileName(std::string_view name);

// The log files directly inside `dir` (not directories; names as
// isLogFileName), oldest modification time first, so the last is the newest.
// An entry whose status cannot be read is left out without a message. A
// symbolic link counts as what it points to.
Result<std::vector<LogFileInfo>> getLogFiles(const std::string& dir = std::string(kLogsDir));

// The path of a listed file: the log directory joined with its name.
std::string logFilePath(const LogFileInfo& file);

}  // namespace ostrel
