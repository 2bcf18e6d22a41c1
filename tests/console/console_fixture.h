#pragma once

// The console as a person meets it: the real binary in a real terminal, in a
// fresh working directory whose configuration points at the COS test server,
// with a stand-in `launchctl` first on the PATH that answers `list`.

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest();

  // A configuration for the test server with the source directory source_.
  Config goodConfig() const;
  void writeConfig(const Config& cfg) const;
  void writeConfigText(const std::string& text) const;
  std::string configText() const;

  // What the stand-in launchctl lists: the daemon's job with a process ID,
  // or stopped.
  void setDaemonRunning(bool running) const;

  // Starts the program in work_ (the environment for the test server, TZ
  // and the stand-in on the PATH, plus `env`) and waits for the main menu's
  // first prompt.
  std::unique_ptr<PtySession> start(const std::map<std::string, std::string>& env = {},
                                    const std::vector<std::string>& prefix = {});

  // Leaves the main menu with "q" and expects status 0.
  void quit(PtySession& s);

  // Every day log's text.
  std::string dayLog() const;
  // No output and no log line holds the secret key.
  void expectNoSecret(const PtySession& s) const;
  // The archives stored in the bucket.
  std::vector<std::string> archives() const;

  CosServer cos_;
  TempDir work_;
  TempDir source_;
  TempDir bin_;
};

// The output from after `marker` (the last of its appearances at or after
// `from`) to the next `end`, without the log lines' time stamps.
std::string between(const std::string& text, const std::string& marker, const std::string& end,
                    size_t from = 0);

inline constexpr const char* kMainPrompt = "请输入选项 [1-7]: ";
inline constexpr const char* kConfigPrompt = "请输入选项 [0-5]: ";
inline constexpr const char* kPause = "按 Enter 继续...\n";

}  // namespace ostrel::testing
