#pragma once

// The log menu in a real terminal, over a log directory the test fills.

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

// One question the program asks and what the test types at it.
struct Answer {
  std::string prompt;
  std::string text;
};

inline constexpr std::string_view kMenuPrompt = "请输入选项 [0-6]: ";
inline constexpr std::string_view kPause = "按 Enter 继续...";
inline constexpr std::string_view kRule = "------------------------------\n";

class LogMenuTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string logPath(std::string_view name) const { return dir_ / ("logs/" + std::string(name)); }
  // A file in logs/ with `content`, last modified at `mtime`.
  void writeLog(std::string_view name, std::string_view content, absl::Time mtime);
  // n lines "line 1" ... "line n", each with its break.
  static std::string numberedLines(int from, int to);

  // Removes the daily log files the menu's own log lines went to, so that
  // each session lists only the files the test made.
  void forgetOwnLogs();
  // Starts the menu in the test's directory (time zone UTC).
  std::unique_ptr<PtySession> start();
  // Answers the questions in turn, each once it has been asked, then ends
  // the input at the next menu question; expects the program to end with 0.
  // Returns everything shown.
  std::string converse(const std::vector<Answer>& answers);

  TempDir dir_;
};

// The output with the time stamps of log lines removed: those at the start
// of a line and those right after a question (": ").
std::string withoutStamps(std::string_view text);

// The screens of a session's output: the text after each clear of the
// terminal, up to the next.
std::vector<std::string> screensOf(const std::string& text);
// The first screen that begins with `title` ("" when none does).
std::string screenTitled(const std::string& text, std::string_view title);

}  // namespace ostrel::testing
