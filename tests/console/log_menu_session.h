#pragma once

// The log menu in a real terminal, reached through the main menu, over a log
// directory the test fills.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "console_fixture.h"

namespace ostrel::testing {

// One question the program asks and what the test types at it.
struct Answer {
  std::string prompt;
  std::string text;
};

inline constexpr std::string_view kMenuPrompt = "请输入选项 [0-6]: ";
inline constexpr std::string_view kRule = "------------------------------\n";

class LogMenuTest : public ConsoleTest {
 protected:
  // logs/ and a configuration without credentials (the dashboard stays off
  // the network).
  LogMenuTest();

  std::string logPath(std::string_view name) const { return work_ / ("logs/" + std::string(name)); }
  // A file in logs/ with `content`, last modified at `mtime`.
  void writeLog(std::string_view name, std::string_view content, absl::Time mtime);
  // n lines "line 1" ... "line n", each with its break.
  static std::string numberedLines(int from, int to);

  // Removes the daily log files the program's own log lines went to, so that
  // each session lists only the files the test made.
  void forgetOwnLogs();
  // Starts the program (time zone UTC) and answers "4" at the main menu;
  // `withoutLogDir` removes logs/ (which the program makes when it starts)
  // before that.
  std::unique_ptr<PtySession> start(bool withoutLogDir = false);
  // Answers the questions in turn, each once it has been asked, then ends
  // the input at the next menu question; expects the program to end with 0.
  // Returns everything shown up to the main menu's last words.
  std::string converse(const std::vector<Answer>& answers, bool withoutLogDir = false);
};

}  // namespace ostrel::testing
