#pragma once

// The schedule menu in a real terminal, reached through the main menu's
// option 5: a configuration the test sets (no credentials unless the test
// gives the COS test server's), the daemon's state from the stand-in
// `launchctl`.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "console_fixture.h"
#include "core/config.h"

namespace ostrel::testing {

class ScheduleMenuFixture : public ConsoleTest {
 protected:
  void SetUp() override {
    cfg_.Backup.DataDir = source_.path();
    cfg_.Backup.Schedule = {.Enabled = false, .Hour = 2, .Minute = 0, .Timezone = "Asia/Shanghai"};
    save();
  }

  void save() { ASSERT_TRUE(saveConfig(configPath(), cfg_)); }
  Config savedConfig() const { return *loadConfig(configPath()); }

  // Starts the program and answers "5" at the main menu.
  std::unique_ptr<PtySession> start(const std::map<std::string, std::string>& env = {}) {
    auto s = ConsoleTest::start(env);
    s->sendLine("5");
    return s;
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
  // Leaves the menu for the main menu, and that with "q"; returns everything
  // shown.
  std::string leave(PtySession& s) {
    choose(s, "0");
    ConsoleTest::expectMainMenuAgain(s);
    quit(s);
    return withoutTimeStamps(s.text());
  }

  size_t screenStart_ = 0;
  Config cfg_;
};

}  // namespace ostrel::testing
