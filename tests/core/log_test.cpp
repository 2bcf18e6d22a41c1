/*
 * Checks the log by running a small driver program in a temporary directory and comparing its
 * standard output with the files under logs/. The driver writes numbered lines from several
 * threads and then ends through the error exit, so a line lost, torn or reordered on the way out
 * shows up in checkLines. Other cases put a plain file where the directory belongs, or check the
 * modes and name of what was created.
 */
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::ProcessOptions;
using testing::runProcess;
using testing::TempDir;

// The newline that ends the text adds no empty last entry, so the size is the number of lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line whole and of the log form; each thread's lines in order; the
// error line last.
void checkLines(const std::vector<std::string>& lines, int threads, int perThread) {
  // The fixed run of 100 x at the end makes a line that was cut short or mixed with another fail
  // the match. The two groups are the thread and line numbers.
  const std::regex form(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[info\] thread (\d+) line (\d+) x{100})");
  // One more than the threads wrote, for the closing error line: 8 threads with 400 lines give
  // 3201. A fatal failure here leaves only this helper, and the calling test goes on.
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread + 1));
  // A thread seen for the first time gets 0, the number its first line must carry.
  std::map<int, int> next;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    int t = std::stoi(m[1]), n = std::stoi(m[2]);
    EXPECT_EQ(n, next[t]++) << "thread " << t << " out of order";
  }
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(\[[-0-9: ]{19}\] \[error\] 最后一步失败: boom)")))
      << lines.back();
}

// The shell expands the pattern in name order, which is date order, so a run across midnight is
// still read in sequence.
std::string todaysLog(const TempDir& dir) {
  auto files = runProcess({"/bin/sh", "-c", "cat logs/backup-*.log"}, {.cwd = dir.path()});
  return files.out;
}

TEST(Log, ManyThreadsThenExitKeepEveryLineWholeInBothOutputs) {
  TempDir dir;
  constexpr int kThreads = 8, kLines = 400;
  auto r = runProcess({LOG_DRIVER, std::to_string(kThreads), std::to_string(kLines)},
                      {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  checkLines(splitLines(r.out), kThreads, kLines);
  checkLines(splitLines(todaysLog(dir)), kThreads, kLines);
  // The file holds the console's lines in the same order.
  EXPECT_EQ(todaysLog(dir), r.out);
}

TEST(Log, PlainFileInPlaceOfLogsDirReportsAndCarriesOn) {
  TempDir dir;
  testing::writeTextFile(dir / "logs", "not a directory");
  // One thread with two lines plus the closing error line make 3 logged lines; with one report for
  // each, that is 6.
  auto r = runProcess({LOG_DRIVER, "1", "2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  auto lines = splitLines(r.out);
  // Every logged line, and one failure report for each (reported by the
  // background writer, so after its line but not always right after it).
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("[20")) << lines[0];
  int logged = 0, reports = 0;
  for (const auto& line : lines) {
    if (line.starts_with("[ERROR] 日志写入失败: 创建日志目录失败: ")) {
      ++reports;
      // Checked at each report, so a report may trail its line but never come before it.
      EXPECT_GE(logged, reports) << r.out;
    } else if (line.starts_with("[20")) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 3);
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(testing::readTextFile(dir / "logs"), "not a directory");
}

TEST(Log, RemovedLogsDirIsCreatedAgainWithModes) {
  TempDir dir;
  auto r = runProcess({LOG_DRIVER, "1", "1"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 1);
  struct stat st;
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. The driver inherits it,
  // and a mask of 027, for instance, turns the expected 0755 into 0750.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  auto name = runProcess({"/bin/sh", "-c", "ls logs"}, {.cwd = dir.path()}).out;
  // The pattern must match the whole listing, so a second file in logs/ would fail too.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(backup-\d{4}-\d\d-\d\d\.log\n)"))) << name;
}

}  // namespace
}  // namespace ostrel
