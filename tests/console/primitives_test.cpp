// The console primitives over every kind of standard input: a terminal (a
// real pty), a pipe, a regular file and the null device.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::ProcessOptions;
using testing::PtySession;
using testing::runProcess;
using testing::TempDir;
using testing::withoutTimeStamps;

constexpr const char* kPrompt = "请输入选项 [1-7]: ";

class Primitives : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir((dir_ / "logs").c_str(), 0755), 0); }

  testing::ProcessResult probe(const std::vector<std::string>& args, ProcessOptions po = {}) {
    std::vector<std::string> argv = {CONSOLE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    po.cwd = dir_.path();
    return runProcess(argv, po);
  }

  PtySession terminal(const std::vector<std::string>& args) {
    return PtySession({.cwd = dir_.path(), .args = args, .program = CONSOLE_PROBE});
  }

  TempDir dir_;
};

TEST_F(Primitives, InputThatIsNotATerminalIsNotRead) {
  const std::string expected =
      std::string(kPrompt) + "(非交互模式，使用默认选项)\n[]\nrest: 3\nmore\n\n";
  // A pipe.
  auto piped = probe({"input-rest"}, {.stdinText = "3\nmore\n"});
  EXPECT_EQ(piped.out, expected);
  // A regular file.
  testing::writeTextFile(dir_ / "answers.txt", "3\nmore\n");
  auto fromFile = runProcess(
      {"/bin/sh", "-c", std::string("exec ") + CONSOLE_PROBE + " input-rest < answers.txt"},
      {.cwd = dir_.path()});
  EXPECT_EQ(fromFile.out, expected);
}

TEST_F(Primitives, TheNullDeviceIsNotATerminalAndIsNotRead) {
  auto r = probe({"input", "2"});  // standard input: /dev/null
  EXPECT_EQ(r.out, std::string(kPrompt) + "(非交互模式，使用默认选项)\n[]\n" + kPrompt +
                       "(非交互模式，使用默认选项)\n[]\n");
}

TEST_F(Primitives, TerminalAnswersAreTrimmedLines) {
  PtySession s = terminal({"input", "6"});
  ASSERT_TRUE(s.waitForNext(kPrompt));
  s.sendLine(" 3 ");
  ASSERT_TRUE(s.waitForNext(kPrompt));
  s.sendLine("");  // Enter alone: empty, no notice, not the end
  ASSERT_TRUE(s.waitForNext(kPrompt));
  // A tab, a no-break space, the ideographic space and a line separator.
  s.sendLine("\t\u00a0\u3000选项 二\u3000\u2028\u00a0");
  ASSERT_TRUE(s.waitForNext(kPrompt));
  s.sendLine("２");  // a full-width digit is kept as it is
  ASSERT_TRUE(s.waitForNext(kPrompt));
  // Text ended without a line feed is dropped: on a terminal the first
  // Ctrl-D hands over "abc", the second one ends that read. The input has
  // not ended for good: the next read waits for the person again.
  s.send("abc");
  s.sendEof();
  s.sendEof();
  ASSERT_TRUE(s.waitForNext(kPrompt));
  s.sendEof();
  ASSERT_EQ(s.waitExit(), 0);
  EXPECT_EQ(s.text(), std::string(kPrompt) + "[3]\n" + kPrompt + "[]\n" + kPrompt + "[选项 二]\n" +
                          kPrompt + "[２]\n" + kPrompt + "(读取输入失败，使用默认选项)\n[]\n" +
                          kPrompt + "(读取输入失败，使用默认选项)\n[]\n");
}

TEST_F(Primitives, PauseWaitsForEnter) {
  PtySession s = terminal({"pause"});
  ASSERT_TRUE(s.waitFor("按 Enter 继续...\n"));
  s.send("ignored text");
  usleep(100 * 1000);
  EXPECT_EQ(s.text().find("after"), std::string::npos);
  s.sendLine("");
  ASSERT_EQ(s.waitExit(), 0);
  EXPECT_EQ(s.text(), "\n按 Enter 继续...\nafter\n");
  // At the end of input it returns at once.
  EXPECT_EQ(probe({"pause"}).out, "\n按 Enter 继续...\nafter\n");
}

TEST_F(Primitives, MenuLoopListsItsTableAndPicksByKeyOrAlias) {
  const std::string screen =
      "== 菜单 ==\n请选择操作:\n  1. 第一项\n  8. 新加的一项\n  0. 返回\n请输入选项 [0-8]: ";
  PtySession s = terminal({"menu"});
  ASSERT_TRUE(s.waitForNext("[0-8]: "));
  for (const char* answer : {"8", "eight", ""}) {
    s.sendLine(answer);
    ASSERT_TRUE(s.waitForNext("[0-8]: ")) << answer;
  }
  s.sendLine("Eight");
  ASSERT_TRUE(s.waitForNext("按 Enter 继续...\n"));
  s.sendLine("");
  ASSERT_TRUE(s.waitForNext("[0-8]: "));
  s.sendLine("0");
  ASSERT_EQ(s.waitExit(), 0);
  // Each answer's output on a line of its own, so that a log line's time
  // stamp is at the start of one.
  std::string shown = s.text();
  for (size_t at = 0; (at = shown.find("[0-8]: ", at)) != std::string::npos;) {
    at += std::string_view("[0-8]: ").size();
    shown.insert(at, "\n");
  }
  const std::string menu = screen + "\n";
  EXPECT_EQ(withoutTimeStamps(shown),
            menu + "[八]\n" + menu + "[八]\n" + menu + "[空]\n" + menu +
                "[warn] 无效选项，请重新选择\n\n按 Enter 继续...\n" + menu + "left\n");
  // Input that has ended (a terminal that hung up) leaves at once, without
  // acting on the empty answer.
  PtySession ended = terminal({"menu"});
  ASSERT_TRUE(ended.waitForNext("[0-8]: "));
  ended.hangUp();
  ASSERT_EQ(ended.waitExit(), 0);
  EXPECT_EQ(ended.text(), screen + "(读取输入失败，使用默认选项)\nended\n");
}

TEST_F(Primitives, ErrorScreenNumbersSuggestionsAgain) {
  auto r = probe({"error", "2"});
  EXPECT_EQ(withoutTimeStamps(r.out),
            "[error] 无法打开编辑器: 文件不存在: config/config.toml\n"
            "[info] 建议解决方案:\n"
            "[info]   1. 1. 检查文件路径是否正确\n"
            "[info]   2. 2. 确有编辑器权限\n"
            "\n按 Enter 继续...\nafter\n");
  auto none = probe({"error", "0"});
  EXPECT_EQ(withoutTimeStamps(none.out),
            "[error] 无法打开编辑器: 文件不存在: config/config.toml\n\n按 Enter 继续...\nafter\n");
  // The lines are logged: they reach the day's log file too.
  auto log = runProcess({"/bin/sh", "-c", "cat logs/backup-*.log"}, {.cwd = dir_.path()});
  EXPECT_NE(log.out.find("[info]   1. 1. 检查文件路径是否正确"), std::string::npos);
}

TEST_F(Primitives, FileExistsIsFalseOnlyWhenNothingIsThere) {
  testing::writeTextFile(dir_ / "file", "x");
  ASSERT_EQ(::mkdir((dir_ / "closed").c_str(), 0755), 0);
  testing::writeTextFile(dir_ / "closed/inside", "x");
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c :
       {Case{"", "false\n"}, Case{"missing", "false\n"}, Case{"file", "true\n"},
        Case{"logs", "true\n"}, Case{"dangling", "false\n"}, Case{"file/below", "true\n"}}) {
    EXPECT_EQ(probe({"exists", c.path}).out, c.expected) << "path: " << c.path;
  }
  // A directory that cannot be searched: its entries count as existing. Root
  // searches any directory, so the probe then runs as nobody.
  ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  std::vector<std::string> argv = {CONSOLE_PROBE, "exists", "closed/missing"};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  EXPECT_EQ(runProcess(argv, {.cwd = dir_.path()}).out, "true\n");
  ::chmod((dir_ / "closed").c_str(), 0755);
}

}  // namespace
}  // namespace ostrel
