/*
 * Runs a function in a scratch directory and returns the log lines it wrote, without their time
 * stamps. captureLog flushes the logs before it leaves that directory, then readLogLines merges
 * the log files in name order, and linesStartingWith narrows the result by prefix.
 */
#include "transfer/log_capture.h"

#include <dirent.h>

#include <algorithm>
#include <sstream>

#include "core/log.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

std::vector<std::string> readLogLines(const std::string& workDir) {
  flushLogs();
  std::vector<std::string> names;
  // A missing logs directory gives an empty result, not a failure.
  if (DIR* d = ::opendir((workDir + "/logs").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with("backup-") && name.ends_with(".log")) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());  // a run across midnight spans two days
  std::vector<std::string> lines;
  for (const auto& name : names) {
    std::istringstream in(readTextFile(workDir + "/logs/" + name));
    for (std::string line; std::getline(in, line);) {
      // "[YYYY-MM-DD HH:MM:SS] " is 22 bytes.
      EXPECT_GE(line.size(), 22u) << line;
      // A line that is too short fails the test but is kept whole, since substr(22) would throw on
      // it.
      lines.push_back(line.size() >= 22 ? line.substr(22) : line);
    }
  }
  return lines;
}

std::vector<std::string> captureLog(const std::function<void()>& fn) {
  // Declared outside the inner block, so the directory outlives the chdir and is still there when
  // the logs are read.
  TempDir dir;
  {
    ScopedChdir cd(dir.path());
    fn();
    flushLogs();  // the writer appends relative to the working directory
  }
  return readLogLines(dir.path());
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& start) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(start)) out.push_back(l);
  }
  return out;
}

}  // namespace ostrel::testing
