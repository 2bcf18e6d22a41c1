#include "console_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "support/process.h"

namespace ostrel::testing {

ConsoleTest::ConsoleTest() {
  EXPECT_TRUE(cos_.ok());
  EXPECT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
  writeTextFile(source_ / "a.txt", "hello\n");
  writeTextFile(bin_ / "launchctl",
                "#!/bin/sh\n"
                "# Stand-in for launchd's tool: only the job listing.\n"
                "[ \"$1\" = list ] || exit 1\n"
                "printf 'PID\\tStatus\\tLabel\\n'\n"
                "cat \"$0.list\" 2>/dev/null\n",
                0755);
  setDaemonRunning(false);
}

Config ConsoleTest::goodConfig() const {
  Config cfg = cos_.config();
  cfg.Backup.DataDir = source_.path();
  cfg.Backup.Schedule = {.Enabled = false, .Hour = 2, .Minute = 0, .Timezone = "Asia/Shanghai"};
  return cfg;
}

void ConsoleTest::writeConfig(const Config& cfg) const {
  EXPECT_TRUE(saveConfig(work_ / "config/config.toml", cfg));
}

void ConsoleTest::writeConfigText(const std::string& text) const {
  writeTextFile(work_ / "config/config.toml", text, 0600);
}

std::string ConsoleTest::configText() const { return readTextFile(work_ / "config/config.toml"); }

void ConsoleTest::setDaemonRunning(bool running) const {
  writeTextFile(bin_ / "launchctl.list", running
                                             ? "4321\t0\tcom.ostrel.daemon\n-\t0\tcom.apple.other\n"
                                             : "-\t0\tcom.ostrel.daemon\n");
}

std::unique_ptr<PtySession> ConsoleTest::start(const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& prefix) {
  PtyOptions o{.cwd = work_.path()};
  o.env = cos_.env();
  o.unsetEnv = CosServer::envToUnset();
  const char* path = std::getenv("PATH");
  o.env["PATH"] = bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
  o.env["TZ"] = "Asia/Shanghai";
  for (const auto& [k, v] : env) o.env[k] = v;
  if (!prefix.empty()) {
    o.program = prefix.front();
    o.args.assign(prefix.begin() + 1, prefix.end());
    o.args.push_back(ostrelBinary());
  }
  auto s = std::make_unique<PtySession>(o);
  EXPECT_TRUE(s->waitFor(kMainPrompt)) << s->text();
  return s;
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
  EXPECT_EQ(s.text().find(cos_.secretKey()), std::string::npos);
  EXPECT_EQ(dayLog().find(cos_.secretKey()), std::string::npos);
}

std::vector<std::string> ConsoleTest::archives() const {
  std::vector<std::string> out;
  for (const auto& k : cos_.keys()) {
    if (k.ends_with(".tar.zst")) out.push_back(k);
  }
  return out;
}

std::string between(const std::string& text, const std::string& marker, const std::string& end,
                    size_t from) {
  size_t begin = text.rfind(marker);
  if (begin == std::string::npos || begin < from) return "<no " + marker + ">";
  begin += marker.size();
  size_t stop = end.empty() ? std::string::npos : text.find(end, begin);
  return withoutTimeStamps(
      text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin));
}

}  // namespace ostrel::testing
