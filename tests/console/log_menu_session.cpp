/*
 * Prepares a log directory with chosen file times and runs scripted sessions against it. The
 * constructor makes logs/ and the configuration, writeLog() fills the directory, and converse()
 * calls start(), answers each prompt in turn and ends the input at the next menu. A prompt that
 * does not come is recorded as a failure, and the text shown so far is returned.
 */
#include "log_menu_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "absl/time/clock.h"

namespace ostrel::testing {

LogMenuTest::LogMenuTest() {
  EXPECT_EQ(::mkdir((work_ / "logs").c_str(), 0755), 0);
  Config cfg;
  cfg.Backup.DataDir = source_.path();
  writeConfig(cfg);
}

void LogMenuTest::writeLog(std::string_view name, std::string_view content, absl::Time mtime) {
  const std::string path = logPath(name);
  writeTextFile(path, content);
  // The access time comes first, then the modification time; both are set after writing, which
  // would itself change them.
  timespec times[2] = {absl::ToTimespec(mtime), absl::ToTimespec(mtime)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string LogMenuTest::numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

void LogMenuTest::forgetOwnLogs() {
  const absl::Time now = absl::Now();
  for (absl::Time t : {now, now - absl::Hours(24)}) {
    (void)::unlink(
        logPath(absl::FormatTime("backup-%Y-%m-%d.log", t, absl::UTCTimeZone())).c_str());
  }
}

std::unique_ptr<PtySession> LogMenuTest::start(bool withoutLogDir) {
  auto s = ConsoleTest::start({{"TZ", "UTC"}});
  forgetOwnLogs();
  if (withoutLogDir) {
    // rmdir needs an empty directory, so the program's own logs must be gone by now.
    EXPECT_EQ(::rmdir(logPath("").c_str()), 0);
  }
  s->sendLine("4");
  return s;
}

std::string LogMenuTest::converse(const std::vector<Answer>& answers, bool withoutLogDir) {
  auto s = start(withoutLogDir);
  for (const Answer& a : answers) {
    if (!s->waitForNext(a.prompt)) {
      ADD_FAILURE() << "never asked \"" << a.prompt << "\"; shown:\n" << s->text();
      return s->text();
    }
    s->sendLine(a.text);
  }
  EXPECT_TRUE(s->waitForNext(kMenuPrompt)) << s->text();
  return endInput(*s);
}

}  // namespace ostrel::testing
