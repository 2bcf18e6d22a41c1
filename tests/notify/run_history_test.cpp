// The run history: lines appended whole, read back past damaged ones,
// trimmed to the newest, and safe against writers killed at any moment and
// writers racing the trim.
#include "notify/run_history.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// A record told apart from the others by `n` (its start is n seconds in).
RunRecord numbered(int64_t n, std::string outcome = "done") {
  RunRecord r;
  r.start = absl::FromUnixSeconds(1767225600 + n);
  r.end = r.start + absl::Seconds(30);
  r.trigger = "daemon";
  r.outcome = std::move(outcome);
  if (r.done()) r.archiveBytes = 1000 + n;
  return r;
}

int64_t numberOf(const RunRecord& r) { return absl::ToUnixSeconds(r.start) - 1767225600; }

std::vector<int64_t> numbers(const std::vector<RunRecord>& runs) {
  std::vector<int64_t> out;
  for (const RunRecord& r : runs) out.push_back(numberOf(r));
  return out;
}

// The file's lines; none before it exists.
std::vector<std::string> linesOf(const std::string& path) {
  if (!testing::pathExists(path)) return {};
  std::vector<std::string> lines = absl::StrSplit(readTextFile(path), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(RunHistory, AppendsOneLinePerRunAndReadsTheNewestBack) {
  TempDir dir;
  const std::string path = dir / "runs.jsonl";
  EXPECT_TRUE(readRunHistory(30, path).empty());  // no file yet
  RunRecord odd = numbered(1, "failed");
  odd.error = "上传失败: a\nb \"quoted\"";
  ASSERT_TRUE(appendRunHistory(odd, path));
  for (int64_t n = 2; n <= 5; ++n) ASSERT_TRUE(appendRunHistory(numbered(n), path));

  const std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].rfind("{\"started_at\": \"", 0), 0u) << lines[0];
  const std::vector<RunRecord> all = readRunHistory(30, path);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], odd);
  EXPECT_EQ(numbers(readRunHistory(2, path)), (std::vector<int64_t>{4, 5}));
  // Only the runs that started since a time.
  EXPECT_EQ(numbers(readRunHistory(30, path, numbered(3).start)), (std::vector<int64_t>{3, 4, 5}));
}

TEST(RunHistory, DamagedLinesAreSkippedAndSpoilNoLaterLine) {
  TempDir dir;
  const std::string path = dir / "runs.jsonl";
  ASSERT_TRUE(appendRunHistory(numbered(1), path));
  // Garbage, a record missing a field, a line far too long, and a last line
  // a killed writer left without its end.
  const std::string torn = encodeRunHistoryLine(numbered(99)).substr(0, 40);
  writeTextFile(path, readTextFile(path) + "not json\n{\"outcome\": \"done\"}\n" +
                          std::string(2 << 20, 'x') + "\n" + torn);
  ASSERT_TRUE(appendRunHistory(numbered(2), path));
  ASSERT_TRUE(appendRunHistory(numbered(3), path));
  EXPECT_EQ(numbers(readRunHistory(30, path)), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(linesOf(path).back() + "\n", encodeRunHistoryLine(numbered(3)));
}

TEST(RunHistory, TrimKeepsTheNewestOnceTheFilePassesTheLimit) {
  TempDir dir;
  const std::string path = dir / "runs.jsonl";
  std::string text;
  for (int64_t n = 1; n <= 2000; ++n) text += encodeRunHistoryLine(numbered(n));
  writeTextFile(path, text);
  ASSERT_TRUE(trimRunHistory(path));
  EXPECT_EQ(readTextFile(path), text);  // at the limit: left alone

  ASSERT_TRUE(appendRunHistory(numbered(2001), path));
  ASSERT_TRUE(trimRunHistory(path));
  const std::vector<RunRecord> kept = readRunHistory(5000, path);
  ASSERT_EQ(kept.size(), kRunHistoryKeep);
  // Read back across many chunks of the file, every one in order.
  std::vector<int64_t> want;
  for (int64_t n = 1002; n <= 2001; ++n) want.push_back(n);
  EXPECT_EQ(numbers(kept), want);
  EXPECT_FALSE(testing::pathExists(path + ".trim"));
  EXPECT_TRUE(trimRunHistory(dir / "none.jsonl"));  // no file: nothing to do
}

// Writers killed outright at any moment, and writers racing a trim: every
// line is whole, no finished append is lost but to the trim's cut.
TEST(RunHistory, KilledAndRacingWritersLeaveEveryLineWhole) {
  TempDir dir;
  const std::string path = dir / "runs.jsonl";
  // Records with a long error, so that a write takes a while.
  auto big = [](int64_t n) {
    RunRecord r = numbered(n, "failed");
    r.error = std::string(20000, 'e');
    return r;
  };
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int64_t n = 0;; ++n) (void)appendRunHistory(big(round * 1000000 + n), path);
    }
    // Killed once it has written a few lines more than before.
    const size_t before = linesOf(path).size();
    while (linesOf(path).size() < before + 3 + static_cast<size_t>(round)) ::usleep(1000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  const std::vector<std::string> lines = linesOf(path);
  size_t damaged = 0;
  for (const std::string& line : lines) damaged += parseRunRecord(line) ? 0 : 1;
  EXPECT_LE(damaged, 6u);  // at most the one each killed writer was in
  EXPECT_EQ(readRunHistory(100000, path).size(), lines.size() - damaged);

  // Two writers while the file is trimmed again and again.
  const std::string raced = dir / "raced.jsonl";
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int64_t n = 0; n < 300; ++n) {
        if (!appendRunHistory(numbered(w * 1000 + n), raced)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(child);
  }
  for (;;) {
    ASSERT_TRUE(trimRunHistory(raced, 50, 100));
    int status = 0;
    bool running = false;
    for (pid_t& p : writers) {
      if (p == 0) continue;
      if (::waitpid(p, &status, WNOHANG) == 0) {
        running = true;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        p = 0;
      }
    }
    if (!running) break;
  }
  const std::vector<std::string> racedLines = linesOf(raced);
  for (const std::string& line : racedLines) EXPECT_TRUE(parseRunRecord(line)) << line;
  // The trim keeps the newest lines: of each writer, an unbroken run of its
  // appends up to its last one (a line lost to a replaced file would leave
  // a gap), or none.
  const std::vector<int64_t> got = numbers(readRunHistory(100000, raced));
  EXPECT_FALSE(got.empty());
  for (int64_t w = 0; w < 2; ++w) {
    std::vector<int64_t> mine;
    for (int64_t n : got) {
      if (n / 1000 == w) mine.push_back(n % 1000);
    }
    if (mine.empty()) continue;
    EXPECT_EQ(mine.back(), 299) << w;
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_EQ(mine[i], mine[i - 1] + 1) << w;
  }
}

}  // namespace
}  // namespace ostrel
