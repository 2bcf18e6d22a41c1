// The log menu and its reading screens in a real terminal: status lines, the
// newest log, the file picker and the search, against files the tests make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "log_menu_session.h"

namespace ostrel::testing {
namespace {

// Fills logs/ with files of known content and modification time, opens the log menu in a real
// terminal and compares what it shows. Tests that need only the finished text pass their questions
// and answers to converse, which ends the input at the next menu question; the others hold a
// session from start and wait and type themselves. screensOf and screenTitled then pick a screen
// out of the text, and withoutStamps removes the varying times from the program's own log lines.
// LogSearchTest adds a helper that runs one search.
const absl::Time kBase =
    absl::FromCivil(absl::CivilSecond(2025, 1, 2, 3, 4, 5), absl::UTCTimeZone());

// A larger offset means a newer file. The tests use it to set the order of files independently of
// their names and of the order they are written in.
absl::Time at(int seconds) { return kBase + absl::Seconds(seconds); }

// `status` brings its own line breaks, one after each line; the break that follows it here makes
// the blank line before the choices.
std::string menuScreen(std::string_view status) {
  return "📝 日志管理\n" + std::string(kRule) + std::string(status) +
         "\n请选择操作:\n"
         "  1. 查看最新日志\n"
         "  2. 查看历史日志文件\n"
         "  3. 搜索日志内容\n"
         "  4. 清理过期日志\n"
         "  5. 导出日志\n"
         "  6. 日志设置\n"
         "  0. 返回主菜单\n"
         "请输入选项 [0-6]: ";
}

TEST_F(LogMenuTest, MenuShowsTheStatusAndEndsWithTheInput) {
  // 1500 and 9 bytes add up to 1509, shown as 1.5 kB. The smaller file is the newer one, so it
  // must be the one named as latest.
  writeLog("b.log", std::string(1500, 'b'), at(10));
  writeLog("a.log", "123456789", at(20));
  // With no answers the input ends at the first menu question, which is why the screen closes with
  // the note about failed input.
  const std::string text = converse({});
  EXPECT_EQ(screensOf(text).back(), menuScreen("📋 日志状态: 共 2 个日志文件，总大小 1.5 kB\n"
                                               "📄 最新日志: a.log (9 B)\n") +
                                        "(读取输入失败，使用默认选项)\n");
  // The end of input leaves the menu without a warning.
  EXPECT_EQ(text.find("无效选项"), std::string::npos);
}

TEST_F(LogMenuTest, StatusWithoutLogFilesOrWithoutTheDirectory) {
  EXPECT_EQ(screensOf(converse({})).back(),
            menuScreen("📋 日志状态: 暂无日志文件\n") + "(读取输入失败，使用默认选项)\n");
  // Opening the menu does not make the directory again: its absence is an error with the system's
  // reason, unlike a directory that is merely empty.
  EXPECT_EQ(screensOf(converse({}, /*withoutLogDir=*/true)).back(),
            menuScreen("❌ 无法读取日志目录: open logs: No such file or directory\n") +
                "(读取输入失败，使用默认选项)\n");
}

TEST_F(LogMenuTest, ZeroReturnsAndOtherAnswersAreRejected) {
  auto s = start();
  // "01" and "1 2" show that the answer must match an option exactly and is not read as a number.
  // An empty answer is refused as well, although in the file picker it means going back.
  for (std::string answer : {"7", "", "01", "1 2", "a"}) {
    ASSERT_TRUE(s->waitForNext(kMenuPrompt)) << s->text();
    s->sendLine(answer);
    ASSERT_TRUE(s->waitForNext("[warn] 无效选项，请重新选择\n\n按 Enter 继续...\n")) << answer;
    // Ends the pause after the warning; the menu asks again only then, and the next round waits
    // for that question.
    s->sendLine("");
  }
  // The last rejected answer also leads back to the menu, so its question has to appear once more
  // before "0" is typed.
  ASSERT_TRUE(s->waitForNext(kMenuPrompt));
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

TEST_F(LogMenuTest, NewestLogShowsItsLastFiftyLines) {
  struct Case {
    std::string name, content, shown;
  };
  const std::vector<Case> cases = {
      {"thirty lines", numberedLines(1, 30), numberedLines(1, 30)},
      {"fifty lines", numberedLines(1, 50), numberedLines(1, 50)},
      {"fifty-one lines", numberedLines(1, 51),
       "... 显示最后 50 行 ...\n\n" + numberedLines(2, 51)},
      {"empty file", "", "(日志文件为空)\n"},
      {"one empty line", "\n", "\n"},
      {"crlf and no last break", "a\r\nb\r\n\r\nc", "a\nb\n\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same name again, so there is one file and it is the newest.
    writeLog("x.log", c.content, at(0));
    const std::string text = converse({{std::string(kMenuPrompt), "1"}, {std::string(kPause), ""}});
    EXPECT_EQ(screenTitled(text, "📄 查看最新日志"), "📄 查看最新日志\n" + std::string(kRule) +
                                                        "显示最新日志文件: x.log\n\n" + c.shown +
                                                        "\n按 Enter 继续...\n");
  }
}

TEST_F(LogMenuTest, NewestIsByModificationTimeNotByName) {
  // The name carries the latest date but the file is the oldest, so choosing by name would show
  // "old".
  writeLog("backup-2099-12-31.log", "old\n", at(0));
  writeLog("schedule-history.log", "newest\n", at(60));
  writeLog("a.log", "middle\n", at(30));
  const std::string text = converse({{std::string(kMenuPrompt), "1"}, {std::string(kPause), ""}});
  EXPECT_NE(screenTitled(text, "📄 查看最新日志")
                .find("显示最新日志文件: schedule-history.log\n\nnewest\n"),
            std::string::npos)
      << text;
}

TEST_F(LogMenuTest, NewestLogStopsAtALineOver64KiB) {
  // The third line has 70000 bytes, over the limit of 65536. The two lines before it are still
  // shown, then the error, and "three" is never reached.
  writeLog("x.log", "one\ntwo\n" + std::string(70000, 'x') + "\nthree\n", at(0));
  const std::string text = converse({{std::string(kMenuPrompt), "1"}, {std::string(kPause), ""}});
  EXPECT_EQ(withoutStamps(screenTitled(text, "📄 查看最新日志")),
            "📄 查看最新日志\n" + std::string(kRule) +
                "显示最新日志文件: x.log\n\none\ntwo\n"
                "[error] 读取日志内容失败: logs/x.log: 第 3 行超过 65536 字节\n"
                "\n按 Enter 继续...\n");
}

TEST_F(LogMenuTest, ViewsWithoutLogFiles) {
  // Without files the picker goes straight to the pause. It asks for no number, so none is
  // answered here.
  const std::string text = converse({{std::string(kMenuPrompt), "1"},
                                     {std::string(kPause), ""},
                                     {std::string(kMenuPrompt), "2"},
                                     {std::string(kPause), ""}});
  EXPECT_EQ(screenTitled(text, "📄 查看最新日志"),
            "📄 查看最新日志\n" + std::string(kRule) + "📋 暂无日志文件\n\n按 Enter 继续...\n");
  EXPECT_EQ(screenTitled(text, "📂 查看历史日志文件"),
            "📂 查看历史日志文件\n" + std::string(kRule) + "📋 暂无日志文件\n\n按 Enter 继续...\n");
}

TEST_F(LogMenuTest, PickerListsTheFilesAndShowsTheChosenCount) {
  // 1000 lines of "line ", a number and a break make 6000 + 2893 = 8893 bytes, shown as 8.9 kB;
  // units of 1024 would give 8.7. The file is written first but listed second.
  writeLog("thousand.log", numberedLines(1, 1000), at(3600));
  writeLog("small.log", "hello\n", at(0));
  const std::string text = converse({{std::string(kMenuPrompt), "2"},
                                     {"[直接回车返回]: ", "2"},
                                     {"显示行数 [默认100]: ", "10"},
                                     {std::string(kPause), ""}});
  // The typed answers are not part of the expected text, so the second question directly follows
  // the first on one line.
  EXPECT_EQ(screenTitled(text, "📂 查看历史日志文件"),
            "📂 查看历史日志文件\n" + std::string(kRule) +
                "共找到 2 个日志文件:\n\n"
                "1. small.log\n"
                "   大小: 6 B\n"
                "   修改时间: 2025-01-02 03:04:05\n\n"
                "2. thousand.log\n"
                "   大小: 8.9 kB\n"
                "   修改时间: 2025-01-02 04:04:05\n\n"
                "请选择要查看的日志文件编号 [直接回车返回]: 显示行数 [默认100]: \n"
                "显示日志文件: thousand.log\n\n"
                "... 显示最后 10 行 ...\n\n" +
                numberedLines(991, 1000) + "\n按 Enter 继续...\n");
}

TEST_F(LogMenuTest, PickerLineCountsThatMeanOneHundred) {
  writeLog("thousand.log", numberedLines(1, 1000), at(0));
  for (std::string count : {"0", "-5", "abc", "", "1.5"}) {
    SCOPED_TRACE("count \"" + count + "\"");
    const std::string text = converse({{std::string(kMenuPrompt), "2"},
                                       {"[直接回车返回]: ", "1"},
                                       {"显示行数 [默认100]: ", count},
                                       {std::string(kPause), ""}});
    const std::string screen = screenTitled(text, "📂 查看历史日志文件");
    EXPECT_NE(screen.find("显示日志文件: thousand.log\n\n... 显示最后 100 行 ...\n\n" +
                          numberedLines(901, 1000) + "\n按 Enter 继续...\n"),
              std::string::npos)
        << screen;
  }
}

// The peak resident memory of a running process, in bytes (VmHWM).
int64_t peakMemory(pid_t pid) {
  const std::string status = readTextFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  // The caller checks that the result is above zero, because -1 would otherwise pass its upper
  // limit.
  if (at == std::string::npos) return -1;
  // Skips the six characters of the label. stoll passes over the blanks before the number and
  // stops at the unit, kB, which the kernel counts as 1024 bytes.
  return std::stoll(status.substr(at + 6)) * 1024;
}

// A count far larger than the file is answered with the last 10,000 lines,
// read from the end: the program's memory stays small on a 1 GiB log. The
// log is sparse: 16,383 lines of 65,535 zero bytes, then 20,000 short lines.
TEST_F(LogMenuTest, AHugeCountOnAHugeLogShowsTenThousandLinesInLittleMemory) {
  const std::string path = logPath("huge.log");
  constexpr int64_t kLineBytes = 64 * 1024;
  // 1 GiB holds 16384 blocks of 64 KiB; one is left out, giving 16383 long lines.
  constexpr int64_t kLongLines = 1024 * 1024 * 1024 / kLineBytes - 1;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int64_t i = 1; i <= kLongLines; ++i) {
      // Writes just the last byte of each block, and the hole before it reads as zeros. Each line
      // is 65535 bytes plus its break, which keeps it within the 65536-byte limit that would stop
      // the reading.
      ASSERT_EQ(::pwrite(fd, "\n", 1, i * kLineBytes - 1), 1);
    }
    const std::string tail = numberedLines(1, 20000);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kLongLines * kLineBytes),
              static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  // Set after the last write, since writing moves the modification time.
  timespec times[2] = {absl::ToTimespec(at(0)), absl::ToTimespec(at(0))};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  // converse returns only after the program has ended, but its memory must be read while it runs,
  // so the session is driven by hand.
  auto s = start();
  for (const Answer& a : std::vector<Answer>{{std::string(kMenuPrompt), "2"},
                                             {"[直接回车返回]: ", "1"},
                                             {"显示行数 [默认100]: ", "100000000"}}) {
    ASSERT_TRUE(s->waitForNext(a.prompt)) << s->text().substr(0, 2000);
    s->sendLine(a.text);
  }
  // At the pause all lines have been printed and the process still lives. The value read next is a
  // high-water mark, so it includes any peak during the reading.
  ASSERT_TRUE(s->waitForNext(kPause, 60)) << s->text().substr(0, 2000);
  const int64_t peak = peakMemory(s->pid());
  EXPECT_GT(peak, 0);
  // 64 MiB is a sixteenth of the log, so holding the whole file in memory would break the limit.
  EXPECT_LT(peak, 64 * 1024 * 1024);
  const std::string screen = screenTitled(s->text(), "📂 查看历史日志文件");
  // The request for 100000000 lines is lowered to 10000 with a notice. Of the 20000 short lines
  // that leaves 10001 to 20000, so no long line is shown.
  EXPECT_NE(screen.find("显示日志文件: huge.log\n\n最多显示 10000 行\n... 显示最后 10000 行 ...\n\n" +
                        numberedLines(10001, 20000) + "\n按 Enter 继续...\n"),
            std::string::npos)
      << screen.substr(0, 2000);
}

TEST_F(LogMenuTest, PickerRejectsInvalidNumbersAndEmptyGoesBack) {
  writeLog("a.log", "a\n", at(0));
  writeLog("b.log", "b\n", at(1));
  // Two files make 1 and 2 the valid numbers. "+3" is refused for its range, not its sign, as "+2"
  // below shows.
  for (std::string answer : {"0", "x", "3", "-1", "+3"}) {
    SCOPED_TRACE("answer \"" + answer + "\"");
    const std::string text = converse(
        {{std::string(kMenuPrompt), "2"}, {"[直接回车返回]: ", answer}, {std::string(kPause), ""}});
    const std::string screen = withoutStamps(screenTitled(text, "📂 查看历史日志文件"));
    EXPECT_TRUE(screen.ends_with("[直接回车返回]: [warn] 无效的文件编号\n\n按 Enter 继续...\n"))
        << screen;
  }
  // "+2" is a number: the second file.
  std::string text = converse({{std::string(kMenuPrompt), "2"},
                               {"[直接回车返回]: ", "+2"},
                               {"显示行数 [默认100]: ", ""},
                               {std::string(kPause), ""}});
  EXPECT_NE(text.find("显示日志文件: b.log\n\nb\n"), std::string::npos);
  // An empty answer returns to the menu at once, without a pause.
  text = converse({{std::string(kMenuPrompt), "2"}, {"[直接回车返回]: ", ""}});
  const std::string screen = screenTitled(text, "📂 查看历史日志文件");
  // Nothing may follow the question, neither a warning nor a file.
  EXPECT_TRUE(screen.ends_with("[直接回车返回]: ")) << screen;
  EXPECT_TRUE(screensOf(text).back().starts_with("📝 日志管理"));
}

class LogSearchTest : public LogMenuTest {
 protected:
  // Runs one search in a fresh session and returns its screen. Stamps quoted from the log files
  // stay in the hits; only those of the program's own lines are removed.
  std::string search(const std::string& keyword) {
    const std::string text = converse({{std::string(kMenuPrompt), "3"},
                                       {"请输入搜索关键词: ", keyword},
                                       {std::string(kPause), ""}});
    return withoutStamps(screenTitled(text, "🔍 搜索日志内容"));
  }
};

// Matching ignores case, so "ERROR" finds both [error] and "Error". The text of a line's leading
// brackets is put before the whole line, which is why each stamp appears twice. A file without
// hits is not listed.
TEST_F(LogSearchTest, FindsTheKeywordInEveryFileOldestFirst) {
  writeLog("backup-2025-01-03.log",
           "[2025-01-03 09:05:07] [info] 开始备份\n"
           "[2025-01-03 09:05:08] [error] 上传失败: timeout\n"
           "[2025-01-03 09:05:09] [info] Error count 1\n",
           at(10));
  writeLog("schedule-history.log", "[2025-01-02 02:00:00] [schedule] 备份完成\n", at(0));
  writeLog("other.log", "nothing here\n", at(5));
  EXPECT_EQ(search("ERROR"),
            "🔍 搜索日志内容\n" + std::string(kRule) +
                "请输入搜索关键词: \n"
                "正在搜索关键词 'ERROR'...\n\n"
                "📄 backup-2025-01-03.log (找到 2 处匹配):\n"
                "  [2025-01-03 09:05:08] [2025-01-03 09:05:08] [error] 上传失败: timeout\n"
                "  [2025-01-03 09:05:09] [2025-01-03 09:05:09] [info] Error count 1\n\n"
                "✅ 共找到 2 处匹配\n"
                "\n按 Enter 继续...\n");
  const std::string chinese = search("备份");
  // schedule-history.log has the earlier modification time and comes first, although its name
  // sorts after the other.
  EXPECT_NE(chinese.find("📄 schedule-history.log (找到 1 处匹配):\n"
                         "  [2025-01-02 02:00:00] [2025-01-02 02:00:00] [schedule] 备份完成\n\n"
                         "📄 backup-2025-01-03.log (找到 1 处匹配):\n"),
            std::string::npos)
      << chinese;
  EXPECT_NE(chinese.find("✅ 共找到 2 处匹配\n"), std::string::npos);
  EXPECT_NE(search("Ошибка").find("❌ 未找到包含 'Ошибка' 的日志\n"), std::string::npos);
}

TEST_F(LogSearchTest, CaseFoldsOtherScriptsToo) {
  // Lowering only ASCII letters would leave these words as they are and find none of them. The
  // hits keep the file's own spelling, and with no leading brackets they are labelled by line
  // number.
  writeLog("a.log", "ΣΦΆΛΜΑ ΔΙΚΤΎΟΥ\nОшибка сети\nÄRGER\n", at(0));
  struct Case {
    std::string keyword, hit;
  };
  for (const Case& c :
       {Case{"σφάλμα", "  [行1] ΣΦΆΛΜΑ ΔΙΚΤΎΟΥ\n"}, Case{"ОШИБКА", "  [行2] Ошибка сети\n"},
        Case{"ärger", "  [行3] ÄRGER\n"}}) {
    SCOPED_TRACE(c.keyword);
    const std::string screen = search(c.keyword);
    EXPECT_NE(screen.find("📄 a.log (找到 1 处匹配):\n" + c.hit), std::string::npos) << screen;
  }
}

TEST_F(LogSearchTest, FiftyHitsPerFileCutLinesAndLineNumbers) {
  std::string many;
  for (int i = 1; i <= 80; ++i) many += absl::StrFormat("[t%d] match %d\n", i, i);
  writeLog("many.log", many, at(0));
  const std::string shape = "1\n2\n3\n4\n5\n6\nmatch without stamp\n[x]\n[]match\n[x]a match\n";
  // 6 + 294 characters make a line of 300, which is cut to its first 200, "match " and 194
  // letters, before the dots.
  writeLog("shape.log", shape + "match " + std::string(294, 'y') + "\n", at(1));
  const std::string screen = search("MATCH");
  std::string wantMany = "📄 many.log (找到 50 处匹配):\n";
  for (int i = 1; i <= 50; ++i) wantMany += absl::StrFormat("  [t%d] [t%d] match %d\n", i, i, i);
  // The blank line right after hit 50 proves that hit 51 is not shown.
  EXPECT_NE(screen.find(wantMany + "\n📄 shape.log"), std::string::npos) << screen;
  // The counts cover the hits shown, not those in the file: 50 of the 80 in many.log and 4 here
  // make 54.
  EXPECT_NE(screen.find("📄 shape.log (找到 4 处匹配):\n"
                        "  [行7] match without stamp\n"
                        "  [行9] []match\n"
                        "  [x] [x]a match\n"
                        "  [行11] match " +
                        std::string(194, 'y') +
                        "...\n\n"
                        "✅ 共找到 54 处匹配\n"),
            std::string::npos)
      << screen;
}

TEST_F(LogSearchTest, AFileThatCannotBeReadIsReportedAndSkipped) {
  // The first line matches, but the second is too long to read. The whole file is then dropped:
  // its hit is neither shown nor counted, unlike the newest-log screen, which keeps the lines
  // before the long one.
  writeLog("long.log", "match\n" + std::string(70000, 'm') + "\n", at(0));
  writeLog("good.log", "match\n", at(1));
  const std::string screen = search("match");
  EXPECT_NE(screen.find("正在搜索关键词 'match'...\n\n"
                        "[warn] 搜索文件 long.log 失败: logs/long.log: 第 2 行超过 65536 字节\n"
                        "📄 good.log (找到 1 处匹配):\n"
                        "  [行1] match\n\n"
                        "✅ 共找到 1 处匹配\n"),
            std::string::npos)
      << screen;
}

TEST_F(LogSearchTest, AnEmptyKeywordIsRefused) {
  writeLog("a.log", "x\n", at(0));
  // Blanks alone count as empty. The warning replaces the search, so neither the progress line nor
  // a total appears.
  EXPECT_EQ(search("   "), "🔍 搜索日志内容\n" + std::string(kRule) +
                               "请输入搜索关键词: [warn] 搜索关键词不能为空\n\n按 Enter 继续...\n");
}

TEST_F(LogMenuTest, SettingsShowFixedText) {
  // The pause is the only question after "6": the screen takes no settings. It is compared whole,
  // so a change to its wording has to be made here too.
  const std::string text = converse({{std::string(kMenuPrompt), "6"}, {std::string(kPause), ""}});
  EXPECT_EQ(screenTitled(text, "⚙️  日志设置"),
            "⚙️  日志设置\n" + std::string(kRule) +
                "当前日志配置:\n"
                "  📁 日志目录: logs\n"
                "  📄 日志格式: 文本格式\n"
                "  🔄 日志轮转: 按文件大小\n"
                "  🗑️  默认保留: 30天\n"
                "\n注意: 日志设置目前需要手动编辑配置文件\n"
                "计划中的功能:\n"
                "  - 日志级别设置\n"
                "  - 自动日志轮转\n"
                "  - 日志压缩存档\n"
                "  - 远程日志推送\n"
                "\n按 Enter 继续...\n");
}

}  // namespace
}  // namespace ostrel::testing
