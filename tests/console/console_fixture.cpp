/*
 * Sets up a scratch world for the console program and drives it through a pseudo-terminal. The
 * constructor lays down config/, one source file and a launchctl script; start() puts that script
 * first on the PATH, launches the program and waits for the main prompt. cos() creates the test
 * server on demand, and start() passes on the server's environment if it exists by then, so cos()
 * or goodConfig() has to run before start() when the program is to reach it. The free functions at
 * the end cut recorded output into stamp-free text and screens.
 */
#include "console_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "support/process.h"

namespace ostrel::testing {

ConsoleTest::ConsoleTest() {
  EXPECT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
  writeTextFile(source_ / "a.txt", "hello\n");
  writeTextFile(bin_ / "launchctl",
                "#!/bin/sh\n"
                "# Stand-in for launchd's tool: only the job listing.\n"
                "[ \"$1\" = list ] || exit 1\n"
                "printf 'PID\\tStatus\\tLabel\\n'\n"
                "cat \"$0.list\" 2>/dev/null\n",
                0755);
  setDaemon(0);
}

CosServer& ConsoleTest::cos() const {
  if (!cos_) {
    cos_ = std::make_unique<CosServer>();
    EXPECT_TRUE(cos_->ok());
  }
  return *cos_;
}

Config ConsoleTest::goodConfig() const {
  Config cfg = cos().config();
  cfg.Backup.DataDir = source_.path();
  cfg.Backup.Schedule = {.Enabled = false, .Hour = 2, .Minute = 0, .Timezone = "Asia/Shanghai"};
  return cfg;
}

void ConsoleTest::writeConfig(const Config& cfg) const {
  EXPECT_TRUE(saveConfig(configPath(), cfg));
}

void ConsoleTest::writeConfigText(const std::string& text) const {
  writeTextFile(configPath(), text, 0600);
}

std::string ConsoleTest::configText() const { return readTextFile(configPath()); }

void ConsoleTest::setDaemon(pid_t pid) const {
  // The script prints this file as "$0.list", so a call made while the program runs changes the
  // next listing. The first column is the job's PID, or "-" for a job that is not running.
  writeTextFile(bin_ / "launchctl.list",
                pid > 0 ? std::to_string(pid) + "\t0\tcom.ostrel.daemon\n-\t0\tcom.apple.other\n"
                        : "-\t0\tcom.ostrel.daemon\n");
}

std::unique_ptr<PtySession> ConsoleTest::start(const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& command) {
  PtyOptions o{.cwd = work_.path(), .echo = echo_};
  if (cos_) o.env = cos_->env();
  // No proxy or trust store of the machine's reaches the program.
  o.unsetEnv = CosServer::envToUnset();
  const char* path = std::getenv("PATH");
  o.env["PATH"] = bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
  o.env["TZ"] = "Asia/Shanghai";
  // Comes last so that a caller's value wins over those set above, PATH and TZ included.
  for (const auto& [k, v] : env) o.env[k] = v;
  if (!command.empty()) {
    o.program = command.front();
    o.args.assign(command.begin() + 1, command.end());
  }
  auto s = std::make_unique<PtySession>(o);
  EXPECT_TRUE(s->waitFor(kMainPrompt)) << s->text();
  return s;
}

void ConsoleTest::enterMenu(PtySession& s, std::string_view option, std::string_view prompt) {
  s.sendLine(option);
  EXPECT_TRUE(s.waitForNext(prompt)) << s.text();
}

void ConsoleTest::expectMainMenuAgain(PtySession& s) {
  // Taken before the wait moves the match on: it marks the end of the menu's prompt, and the fresh
  // screen must begin exactly there.
  const size_t from = s.lastMatchEnd();
  ASSERT_TRUE(s.waitForNext(kMainPrompt)) << s.text();
  EXPECT_EQ(s.text().find(std::string("\f") + kMainTitle, from), from) << s.text().substr(from);
}

std::string ConsoleTest::endInput(PtySession& s) {
  s.hangUp();
  EXPECT_EQ(s.waitExit(), 0) << s.text();
  const std::string text = s.text();
  // The last line is the main menu's.
  const size_t lastBreak = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  const size_t lineStart = lastBreak == std::string::npos ? 0 : lastBreak + 1;
  EXPECT_EQ(withoutTimeStamps(text.substr(lineStart)), kInputEndedLine) << text;
  return text.substr(0, lineStart);
}

void ConsoleTest::quit(PtySession& s) {
  s.sendLine("q");
  EXPECT_EQ(s.waitExit(), 0) << s.text();
}

std::string ConsoleTest::dayLog() const {
  return runProcess({"/bin/sh", "-c", "cat logs/backup-*.log 2>/dev/null"}, {.cwd = work_.path()})
      .out;
}

void ConsoleTest::expectNoSecret(const PtySession& s) const {
  EXPECT_EQ(s.text().find(cos().secretKey()), std::string::npos);
  EXPECT_EQ(dayLog().find(cos().secretKey()), std::string::npos);
}

std::vector<std::string> ConsoleTest::archives() const {
  std::vector<std::string> out;
  for (const auto& k : cos().keys()) {
    if (k.ends_with(".tar.zst")) out.push_back(k);
  }
  return out;
}

std::string between(const std::string& text, const std::string& marker, const std::string& end,
                    size_t from) {
  size_t begin = text.rfind(marker);
  // A last marker that stands before `from` counts as absent. The returned text names the marker,
  // so a failed comparison shows what was missing.
  if (begin == std::string::npos || begin < from) return "<no " + marker + ">";
  begin += marker.size();
  size_t stop = end.empty() ? std::string::npos : text.find(end, begin);
  return withoutTimeStamps(
      text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin));
}

std::string withoutStamps(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool lineStart = i == 0 || text[i - 1] == '\n';
    const bool afterPrompt = i >= 2 && text.substr(i - 2, 2) == ": ";
    // A stamp takes 22 characters: "[", 19 of time, "]" and a space. The size check comes first
    // because it keeps the indexes 20 and 21 in range; withoutTimeStamps then decides whether the
    // bracketed text really is a stamp.
    if ((lineStart || afterPrompt) && text.size() - i >= 22 && text[i] == '[' &&
        text[i + 20] == ']' && text[i + 21] == ' ' &&
        withoutTimeStamps(text.substr(i, 22)).empty()) {
      i += 22;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> screensOf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = text.find('\f');
  // Text before the first form feed belongs to no screen: "a\fb\fc" gives "b" and "c", and text
  // without one gives an empty list.
  while (pos != std::string::npos) {
    size_t next = text.find('\f', pos + 1);
    out.push_back(
        text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = next;
  }
  return out;
}

std::string screenTitled(const std::string& text, std::string_view title) {
  for (const std::string& s : screensOf(text)) {
    if (s.starts_with(title)) return s;
  }
  return "";
}

}  // namespace ostrel::testing
