/*
 * Runs recordScheduleExecution inside a fresh temporary directory, since the log path is relative
 * to the working directory. One test matches the exact lines and the modes; the other puts
 * obstacles in the path and expects them to be left in place.
 */
#include "daemon/history.h"

#include <sys/stat.h>

#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::pathExists;
using testing::readTextFile;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeTextFile;

const char* kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

TEST(RecordScheduleExecution, AppendsOneLinePerRun) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  // With the umask cleared, the modes checked below are those the code asked for. A umask of 022
  // would turn 0666 into 0644 and hide the difference.
  const mode_t old = ::umask(0);
  recordScheduleExecution(true, "");
  ::umask(old);
  const std::string first = readTextFile("logs/schedule-history.log");
  EXPECT_TRUE(std::regex_match(first, std::regex(std::string(kStamp) + "✅ 成功\n"))) << first;
  struct stat st;
  ASSERT_EQ(::stat("logs/schedule-history.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat("logs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  recordScheduleExecution(false, "上传失败: 网络错误");
  // Each line-break byte becomes one space, so "\r\n" gives two and the record stays on one line.
  recordScheduleExecution(false, "two\nlines\r\nof text");
  const std::string all = readTextFile("logs/schedule-history.log");
  ASSERT_TRUE(all.starts_with(first));
  EXPECT_TRUE(std::regex_match(all.substr(first.size()),
                               std::regex(std::string(kStamp) + "❌ 失败: 上传失败: 网络错误\n" + kStamp +
                                          "❌ 失败: two lines  of text\n")))
      << all;
}

TEST(RecordScheduleExecution, FailuresAreSilent) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  writeTextFile("logs", "a plain file where the directory should be");
  recordScheduleExecution(true, "");
  EXPECT_EQ(readTextFile("logs"), "a plain file where the directory should be");
  // Now the directory is usable, but a directory takes the log file's own name.
  ASSERT_EQ(::unlink("logs"), 0);
  ASSERT_EQ(::mkdir("logs", 0755), 0);
  ASSERT_EQ(::mkdir("logs/schedule-history.log", 0755), 0);
  recordScheduleExecution(false, "x");
  EXPECT_TRUE(pathExists("logs/schedule-history.log"));
}

}  // namespace
}  // namespace ostrel
