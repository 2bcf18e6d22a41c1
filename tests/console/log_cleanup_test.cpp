// The clean-up and export screens of the log menu in a real terminal,
// against log files with modification times set by the tests.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "log_menu_session.h"

namespace ostrel::testing {
namespace {

const std::string kCleanupTitle = "🗑️  清理过期日志";
const std::string kCleanupOptions =
    "清理选项:\n"
    "  1. 清理7天前的日志\n"
    "  2. 清理30天前的日志\n"
    "  3. 只保留最新10个文件\n"
    "  4. 自定义天数\n"
    "请选择清理选项 [1-4]: ";
const std::string kConfirm = "确认删除？[y/N]: ";

// Days are blocks of exactly 24 hours counted back from the real clock, and fractions are allowed:
// 6 + 23.0 / 24 gives 167 hours.
absl::Time daysAgo(double days) { return absl::Now() - absl::Hours(24 * days); }

class LogCleanupTest : public LogMenuTest {
 protected:
  // The clean-up screen after the given answers (menu option 4 first).
  std::string cleanup(std::vector<Answer> answers, bool withoutLogDir = false) {
    // Opening the screen and leaving its pause are added here, so a test passes just the questions
    // in between; an empty list fits a screen that asks nothing.
    answers.insert(answers.begin(), {std::string(kMenuPrompt), "4"});
    answers.push_back({std::string(kPause), ""});
    return withoutStamps(screenTitled(converse(answers, withoutLogDir), kCleanupTitle));
  }
  bool exists(std::string_view name) { return pathExists(logPath(name)); }
};

TEST_F(LogCleanupTest, SevenDaysDeletesOnlyWhatIsOlder) {
  // One file lies an hour inside the seven-day limit, the next a minute beyond it. The program
  // works out its limit a little later than daysAgo() runs; the hour absorbs that delay, and
  // old.log only gets older by it.
  writeLog("recent.log", std::string(500, 'r'), daysAgo(6 + 23.0 / 24));
  writeLog("old.log", std::string(1000, 'o'), daysAgo(7 + 1.0 / 24 / 60));
  writeLog("schedule-history.log", std::string(2000, 's'), daysAgo(40));
  // A kB is 1000 bytes: 500 + 1000 + 2000 gives 3.5 kB, and the two deleted files give 3.0 kB. The
  // list starts with the oldest file. Typed answers are not part of the compared text; line breaks
  // after a prompt belong to the program's messages.
  EXPECT_EQ(cleanup({{"[1-4]: ", "1"}, {kConfirm, "y"}}),
            kCleanupTitle + "\n" + std::string(kRule) +
                "当前共有 3 个日志文件\n\n"
                "总占用空间: 3.5 kB\n\n" +
                kCleanupOptions +
                "\n将删除以下 2 个日志文件:\n"
                "  schedule-history.log\n"
                "  old.log\n"
                "\n将释放空间: 3.0 kB\n" +
                kConfirm +
                "\n✅ 成功删除 2 个日志文件，释放空间 3.0 kB\n"
                "\n按 Enter 继续...\n");
  EXPECT_TRUE(exists("recent.log"));
  EXPECT_FALSE(exists("old.log"));
  EXPECT_FALSE(exists("schedule-history.log"));
}

TEST_F(LogCleanupTest, ThirtyAndTypedDays) {
  writeLog("a.log", "a", daysAgo(31));
  writeLog("b.log", "b", daysAgo(29));
  writeLog("c.log", "c", daysAgo(2));
  std::string screen = cleanup({{"[1-4]: ", "2"}, {kConfirm, "yes"}});
  EXPECT_NE(screen.find("将删除以下 1 个日志文件:\n  a.log\n"), std::string::npos) << screen;
  // This session starts from the files the first one left. "+1" counts as the number 1, and b.log
  // at 29 days and c.log at 2 days are both older than that.
  screen = cleanup({{"[1-4]: ", "4"}, {"请输入天数: ", "+1"}, {kConfirm, "Y"}});
  EXPECT_NE(screen.find("请输入天数: \n将删除以下 2 个日志文件:\n  b.log\n  c.log\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("✅ 成功删除 2 个日志文件"), std::string::npos);
  EXPECT_FALSE(exists("a.log") || exists("b.log") || exists("c.log"));
}

TEST_F(LogCleanupTest, KeepTheNewestTenWhateverTheirNames) {
  // a.log is the newest and l.log the oldest.
  for (int i = 0; i < 12; ++i) {
    // Age grows by a minute per file, from one day for a.log to a day and 11 minutes for l.log.
    // The ten newest are a to j, which leaves k and l with one byte each, 2 B together.
    writeLog(absl::StrFormat("%c.log", 'a' + i), "x", daysAgo(1) - absl::Minutes(i));
  }
  std::string screen = cleanup({{"[1-4]: ", "3"}, {kConfirm, "y"}});
  EXPECT_NE(screen.find("将删除以下 2 个日志文件:\n  l.log\n  k.log\n\n将释放空间: 2 B\n"),
            std::string::npos)
      << screen;
  EXPECT_FALSE(exists("l.log") || exists("k.log"));
  EXPECT_TRUE(exists("a.log") && exists("j.log"));
  // Ten left: nothing to do.
  screen = cleanup({{"[1-4]: ", "3"}});
  // No confirmation is scripted: if the program asked for one, the pause would not be reached and
  // converse() would report a failure.
  EXPECT_TRUE(screen.ends_with(kCleanupOptions + "✅ 没有需要清理的日志文件\n\n按 Enter 继续...\n"))
      << screen;
  // Nothing older than seven days either.
  screen = cleanup({{"[1-4]: ", "1"}});
  EXPECT_TRUE(screen.ends_with(kCleanupOptions + "✅ 没有需要清理的日志文件\n\n按 Enter 继续...\n"))
      << screen;
}

TEST_F(LogCleanupTest, InvalidAnswersDeleteNothing) {
  writeLog("old.log", "x", daysAgo(100));
  // A day count has to be a whole number of at least 1. Reading just the start of "1.5" would give
  // 1 and offer the 100-day-old file for deletion.
  for (std::string days : {"0", "-3", "x", "", "1.5"}) {
    SCOPED_TRACE("days \"" + days + "\"");
    const std::string screen = cleanup({{"[1-4]: ", "4"}, {"请输入天数: ", days}});
    EXPECT_TRUE(
        screen.ends_with(kCleanupOptions + "请输入天数: [warn] 无效的天数\n\n按 Enter 继续...\n"))
        << screen;
  }
  for (std::string option : {"5", "12", "", "0"}) {
    SCOPED_TRACE("option \"" + option + "\"");
    const std::string screen = cleanup({{"[1-4]: ", option}});
    EXPECT_TRUE(screen.ends_with(kCleanupOptions + "[warn] 无效选项\n\n按 Enter 继续...\n"))
        << screen;
  }
  EXPECT_TRUE(exists("old.log"));
}

TEST_F(LogCleanupTest, AnythingButYesCancels) {
  writeLog("old.log", "x", daysAgo(100));
  // Enter alone takes the default N, and "yes please" shows that a leading "yes" is not enough.
  for (std::string answer : {"", "n", "no", "yes please", "是"}) {
    SCOPED_TRACE("answer \"" + answer + "\"");
    const std::string screen = cleanup({{"[1-4]: ", "1"}, {kConfirm, answer}});
    EXPECT_TRUE(screen.ends_with(kConfirm + "取消清理\n\n按 Enter 继续...\n")) << screen;
    EXPECT_TRUE(exists("old.log"));
  }
}

TEST_F(LogCleanupTest, AFileRemovedByOthersBeforeTheDeletion) {
  writeLog("first.log", std::string(1000, 'a'), daysAgo(20));
  writeLog("second.log", std::string(2000, 'b'), daysAgo(10));
  // Driven step by step instead of through cleanup(), because the file has to vanish between the
  // confirmation question and its answer.
  auto s = start();
  ASSERT_TRUE(s->waitForNext(kMenuPrompt));
  s->sendLine("4");
  ASSERT_TRUE(s->waitForNext("[1-4]: "));
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext(kConfirm)) << s->text();
  ASSERT_EQ(::unlink(logPath("first.log").c_str()), 0);
  s->sendLine("y");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMenuPrompt));
  const std::string screen = withoutStamps(screenTitled(endInput(*s), kCleanupTitle));
  // The closing line repeats the 1000 + 2000 bytes announced before the unlink, while its count
  // covers just the file this session deleted.
  EXPECT_NE(screen.find("\n将释放空间: 3.0 kB\n" + kConfirm +
                        "[warn] 删除文件失败 first.log: remove logs/first.log: No such file or "
                        "directory\n"
                        "\n✅ 成功删除 1 个日志文件，释放空间 3.0 kB\n"),
            std::string::npos)
      << screen;
  // first.log is older and is tried first, so its failure must not end the loop.
  EXPECT_FALSE(exists("second.log"));
}

TEST_F(LogCleanupTest, NothingToCleanOrNoDirectory) {
  std::string screen = cleanup({});
  EXPECT_EQ(screen, kCleanupTitle + "\n" + std::string(kRule) +
                        "📋 暂无日志文件需要清理\n\n按 Enter 继续...\n");
  // start() removes logs/ with rmdir, which works only on an empty directory, so this test must
  // not write any log file first.
  screen = cleanup({}, /*withoutLogDir=*/true);
  EXPECT_EQ(screen, kCleanupTitle + "\n" + std::string(kRule) +
                        "[error] 读取日志文件失败: open logs: No such file or directory\n"
                        "\n按 Enter 继续...\n");
}

// The names in a directory.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, which the caller's comparison then
  // shows as missing names.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

class LogExportTest : public LogMenuTest {
 protected:
  std::string exportScreen(const std::string& option) {
    const std::string text = converse({{std::string(kMenuPrompt), "5"},
                                       {"请选择导出选项 [1-3]: ", option},
                                       {std::string(kPause), ""}});
    return withoutStamps(screenTitled(text, "📤 导出日志"));
  }
};

const std::string kExportHead =
    "📤 导出日志\n------------------------------\n"
    "导出选项:\n"
    "  1. 导出所有日志文件\n"
    "  2. 导出最近7天的日志\n"
    "  3. 导出最近30天的日志\n"
    "请选择导出选项 [1-3]: ";

TEST_F(LogExportTest, AllFilesAreAnnouncedAndTheExportIsRefused) {
  writeLog("a.log", "a\n", daysAgo(40));
  writeLog("b.log", "b\n", daysAgo(10));
  writeLog("schedule-history.log", "c\n", daysAgo(1));
  // Taken in UTC because the program runs with TZ set to UTC. The stamps have a fixed width with
  // the largest unit first, so comparing them as strings compares the times.
  const std::string before = absl::FormatTime("%Y%m%d-%H%M%S", absl::Now(), absl::UTCTimeZone());
  const std::string screen = exportScreen("1");
  const std::string after = absl::FormatTime("%Y%m%d-%H%M%S", absl::Now(), absl::UTCTimeZone());
  std::smatch m;
  // In this regex syntax [^] matches line breaks too, which a dot would not, so the first group
  // can hold the whole head of the screen. The second group is the time in the file name.
  ASSERT_TRUE(std::regex_match(
      screen, m,
      std::regex("([^]*)\n准备导出 3 个日志文件到: logs-export-(\\d{8}-\\d{6})\\.tar\\.gz\n"
                 "\\[error\\] 导出失败: 导出功能需要额外依赖包，暂未实现\n\n按 Enter 继续...\n")))
      << screen;
  EXPECT_EQ(m[1].str(), kExportHead);
  EXPECT_GE(m[2].str(), before);
  EXPECT_LE(m[2].str(), after);
  // Only the program's directories: no export file, nothing else.
  std::vector<std::string> names = entries(work_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "logs", "tmp"}));
}

TEST_F(LogExportTest, RecentSelectionsAndInvalidAnswers) {
  // At 40 and 10 days neither file falls within 7 days, and only b.log falls within 30.
  writeLog("a.log", "a\n", daysAgo(40));
  writeLog("b.log", "b\n", daysAgo(10));
  EXPECT_EQ(exportScreen("2"), kExportHead + "❌ 没有符合条件的日志文件\n\n按 Enter 继续...\n");
  EXPECT_NE(exportScreen("3").find("\n准备导出 1 个日志文件到: logs-export-"), std::string::npos);
  for (std::string option : {"4", "", "01"}) {
    SCOPED_TRACE("option \"" + option + "\"");
    EXPECT_EQ(exportScreen(option), kExportHead + "[warn] 无效选项\n\n按 Enter 继续...\n");
  }
}

TEST_F(LogExportTest, NothingToExport) {
  // exportScreen() would not work here: it waits for the option prompt, which does not appear when
  // there are no files.
  const std::string text = converse({{std::string(kMenuPrompt), "5"}, {std::string(kPause), ""}});
  EXPECT_EQ(
      screenTitled(text, "📤 导出日志"),
      "📤 导出日志\n------------------------------\n📋 暂无日志文件可导出\n\n按 Enter 继续...\n");
}

}  // namespace
}  // namespace ostrel::testing
