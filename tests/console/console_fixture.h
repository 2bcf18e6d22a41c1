#pragma once

// The console as a person meets it: the real binary in a real terminal, in a
// fresh working directory with its config/ directory, and a stand-in
// `launchctl` first on the PATH that answers `list`. The menus are reached
// through the main menu, as a user reaches them.
//
// The main menu's dashboard contacts COS on every drawing when the
// configuration holds credentials: such a configuration must point at the
// COS test server (cos(), goodConfig()); one with an empty secret key makes
// the dashboard ask nothing.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

inline constexpr const char* kMainPrompt = "请输入选项 [1-8]: ";
inline constexpr const char* kConfigPrompt = "请输入选项 [0-5]: ";
inline constexpr const char* kPause = "按 Enter 继续...\n";
// The first line of the main menu's screen.
inline constexpr const char* kMainTitle = "🚀 Ostrel 腾讯云 COS 备份工具 v1.0\n";
// What the main menu says when a menu has met the end of the input.
inline constexpr const char* kInputEndedLine = "[info] 无法获取用户输入，退出程序\n";

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest();

  // The COS test server, started on first use; programs started after that
  // reach it.
  CosServer& cos() const;

  // A configuration for the test server with the source directory source_.
  Config goodConfig() const;
  std::string configPath() const { return work_ / "config/config.toml"; }
  void writeConfig(const Config& cfg) const;
  void writeConfigText(const std::string& text) const;
  std::string configText() const;

  // What the stand-in launchctl lists for the daemon: running with `pid`,
  // or stopped (0).
  void setDaemon(pid_t pid) const;

  // Starts the program in work_ and waits for the main menu's first prompt.
  // The environment: the test server's (once started), TZ, the stand-in on
  // the PATH, then `env`. `command` runs the program instead of the binary
  // under test (a wrapper names the binary itself).
  std::unique_ptr<PtySession> start(const std::map<std::string, std::string>& env = {},
                                    const std::vector<std::string>& command = {});

  // Answers `option` at the main menu's prompt and waits for the menu's
  // `prompt`.
  static void enterMenu(PtySession& s, std::string_view option, std::string_view prompt);
  // After a menu's "0": the main menu is drawn afresh, nothing else shown.
  static void expectMainMenuAgain(PtySession& s);
  // Ends the input at a menu's prompt as a terminal that hangs up does: the
  // menu returns, the main menu says it can read no more, and the program
  // ends with status 0. Returns the output before the main menu's words.
  static std::string endInput(PtySession& s);
  // Leaves the main menu with "q" and expects status 0.
  static void quit(PtySession& s);

  // Every day log's text.
  std::string dayLog() const;
  // No output and no log line holds the secret key.
  void expectNoSecret(const PtySession& s) const;
  // The archives stored in the bucket.
  std::vector<std::string> archives() const;

  TempDir work_;
  TempDir source_;
  TempDir bin_;
  // Programs started by start() get a terminal that echoes what is typed.
  bool echo_ = false;

 private:
  mutable std::unique_ptr<CosServer> cos_;
};

// The output from after `marker` (the last of its appearances at or after
// `from`) to the next `end`, without the log lines' time stamps.
std::string between(const std::string& text, const std::string& marker, const std::string& end,
                    size_t from = 0);

// The output with the time stamps of log lines removed: those at the start
// of a line and those right after a question (": ").
std::string withoutStamps(std::string_view text);

// The screens of a session's output: the text after each clear of the
// terminal, up to the next.
std::vector<std::string> screensOf(const std::string& text);
// The first screen that begins with `title` ("" when none does).
std::string screenTitled(const std::string& text, std::string_view title);

}  // namespace ostrel::testing
