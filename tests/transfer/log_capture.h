#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ostrel::testing {

// Runs fn with a fresh temporary working directory and returns the lines it
// logged, read back from that directory's log files, each without its time
// stamp: "[level] message".
std::vector<std::string> captureLog(const std::function<void()>& fn);

// The lines logged so far under `workDir` (its logs/*.log, oldest day first),
// each without its time stamp. Waits for the log writer first, which writes
// relative to the current working directory: call it while that is workDir.
std::vector<std::string> readLogLines(const std::string& workDir);

// The lines of `lines` that begin with `start`.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& start);

}  // namespace ostrel::testing
