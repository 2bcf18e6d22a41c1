#include "log_menu_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "absl/time/clock.h"

namespace ostrel::testing {

void LogMenuTest::SetUp() { ASSERT_EQ(::mkdir((dir_ / "logs").c_str(), 0755), 0); }

void LogMenuTest::writeLog(std::string_view name, std::string_view content, absl::Time mtime) {
  const std::string path = logPath(name);
  writeTextFile(path, content);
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

std::unique_ptr<PtySession> LogMenuTest::start() {
  forgetOwnLogs();
  auto s = std::make_unique<PtySession>(
      PtyOptions{.cwd = dir_.path(), .env = {{"TZ", "UTC"}}, .program = LOG_MENU_DRIVER});
  EXPECT_TRUE(s->started());
  return s;
}

std::string LogMenuTest::converse(const std::vector<Answer>& answers) {
  auto s = start();
  for (const Answer& a : answers) {
    if (!s->waitForNext(a.prompt)) {
      ADD_FAILURE() << "never asked \"" << a.prompt << "\"; shown:\n" << s->text();
      return s->text();
    }
    s->sendLine(a.text);
  }
  EXPECT_TRUE(s->waitForNext(kMenuPrompt)) << s->text();
  s->sendEof();
  EXPECT_EQ(s->waitExit(), 0) << s->text();
  return s->text();
}

std::string withoutStamps(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool lineStart = i == 0 || text[i - 1] == '\n';
    const bool afterPrompt = i >= 2 && text.substr(i - 2, 2) == ": ";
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
