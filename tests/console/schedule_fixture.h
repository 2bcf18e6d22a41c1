#pragma once

// The schedule menu in a real terminal: a working directory with a
// configuration, a fake `launchctl` first on the PATH (the daemon's state in
// the status block), and the menu driver run in a pty.

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "core/config.h"
#include "gtest/gtest.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

class ScheduleMenuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
    cfg_.Backup.DataDir = source_.path();
    cfg_.Backup.Schedule = {.Enabled = false, .Hour = 2, .Minute = 0, .Timezone = "Asia/Shanghai"};
    save();
    setDaemon(0);
  }

  void save() { ASSERT_TRUE(saveConfig(configPath(), cfg_)); }
  std::string configPath() const { return work_ / "config/config.toml"; }
  std::string configText() const { return readTextFile(configPath()); }
  Config savedConfig() const { return *loadConfig(configPath()); }

  // The daemon as `launchctl list` shows it: running with `pid`, or not
  // listed (0).
  void setDaemon(int pid) {
    std::string script =
        "#!/bin/sh\n[ \"$1\" = list ] || exit 1\nprintf 'PID\\tStatus\\tLabel\\n'\n";
    if (pid > 0) script += "printf '" + std::to_string(pid) + "\\t0\\tcom.ostrel.daemon\\n'\n";
    writeTextFile(bin_ / "launchctl", script, 0755);
  }

  std::unique_ptr<PtySession> start(std::map<std::string, std::string> env = {}) {
    env.emplace("TZ", "Asia/Shanghai");
    const char* path = std::getenv("PATH");
    env["PATH"] = bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
    return std::make_unique<PtySession>(
        PtyOptions{.cwd = work_.path(), .env = env, .program = SCHEDULE_MENU_DRIVER});
  }

  // Waits for the menu's prompt and answers it; the screen that follows
  // starts there.
  void choose(PtySession& s, std::string_view answer) {
    ASSERT_TRUE(s.waitForNext("请输入选项 [0-7]: ")) << s.text();
    screenStart_ = s.lastMatchEnd();
    s.sendLine(answer);
  }
  static void answer(PtySession& s, std::string_view prompt, std::string_view text) {
    ASSERT_TRUE(s.waitForNext(prompt)) << s.text();
    s.sendLine(text);
  }
  // Waits for a screen's pause and returns that screen's text (log stamps
  // removed), then presses Enter.
  std::string pause(PtySession& s) {
    EXPECT_TRUE(s.waitForNext("按 Enter 继续...")) << s.text();
    std::string screen =
        withoutTimeStamps(s.text().substr(screenStart_, s.lastMatchEnd() - screenStart_));
    s.sendLine("");
    return screen;
  }
  // Leaves the menu; the driver ends with status 0.
  std::string leave(PtySession& s) {
    choose(s, "0");
    EXPECT_EQ(s.waitExit(), 0);
    return withoutTimeStamps(s.text());
  }

  size_t screenStart_ = 0;
  TempDir work_;
  TempDir source_;
  TempDir bin_;
  Config cfg_;
};

}  // namespace ostrel::testing
