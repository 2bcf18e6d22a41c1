// What people do at a terminal, through the real binary in a real terminal:
// Ctrl-D, an editor that dies, a hanging network, hostile log lines, a
// secret written wrongly, a named pipe where the configuration belongs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "console_fixture.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using std::chrono::steady_clock;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until a file exists and is not empty; false after the timeout.
bool waitForFile(const std::string& path, double seconds = 20) {
  const auto deadline = steady_clock::now() + std::chrono::duration<double>(seconds);
  while (steady_clock::now() < deadline) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The words of `stty -a` that tell how lines are read and shown.
bool hasWord(const std::string& stty, const std::string& word) {
  std::istringstream in(stty);
  std::string w;
  while (in >> w) {
    if (w == word || w == word + ";") return true;
  }
  return false;
}

class AtTheTerminal : public ConsoleTest {
 protected:
  // An editor that, on its first run, notes the terminal's settings, breaks
  // them as a full-screen program does and waits to be killed (its process
  // id and terminal in files); on later runs it notes the settings again and
  // ends normally.
  std::string brokenEditor() const {
    const std::string path = bin_ / "editor.sh";
    writeTextFile(path,
                  "#!/bin/sh\n"
                  "d=" +
                      bin_.path() +
                      "\n"
                      "if [ -e \"$d/before\" ]; then stty -a > \"$d/after\"; exit 0; fi\n"
                      "stty -a > \"$d/before.tmp\"; tty > \"$d/tty\"\n"
                      "stty -echo -icanon -isig\n"
                      "printf '\\033[?1049h\\033[?25l'\n"
                      "mv \"$d/before.tmp\" \"$d/before\"\n"
                      "echo $$ > \"$d/pid\"\n"
                      "exec sleep 600\n",
                  0755);
    return path;
  }

  pid_t editorPid() const {
    EXPECT_TRUE(waitForFile(bin_ / "pid"));
    return static_cast<pid_t>(std::stol(readWhole(bin_ / "pid")));
  }
};

TEST_F(AtTheTerminal, AKilledEditorLeavesTheTerminalAsItWas) {
  echo_ = true;
  auto s = start({{"VISUAL", brokenEditor()}});
  enterMenu(*s, "2", kConfigPrompt);
  s->sendLine("1");
  const pid_t editor = editorPid();
  ASSERT_EQ(::kill(editor, SIGKILL), 0);
  // The error screen and the edit action's own pause, each answered by Enter.
  ASSERT_TRUE(s->waitForNext("无法打开编辑器: signal: Killed\n")) << s->text();
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt)) << s->text();
  // The second run of the editor finds the terminal as the first one did.
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext("配置文件编辑完成\n")) << s->text();
  const std::string before = readWhole(bin_ / "before");
  const std::string after = readWhole(bin_ / "after");
  EXPECT_TRUE(hasWord(after, "icanon")) << after;
  EXPECT_TRUE(hasWord(after, "echo")) << after;
  EXPECT_EQ(after, before);
  ASSERT_TRUE(s->waitForNext(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  s->sendLine("0");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

TEST_F(AtTheTerminal, SigtermWhileTheEditorRunsRestoresTheTerminal) {
  auto s = start({{"VISUAL", brokenEditor()}});
  enterMenu(*s, "2", kConfigPrompt);
  s->sendLine("1");
  const pid_t editor = editorPid();
  ASSERT_EQ(::kill(s->pid(), SIGTERM), 0);
  EXPECT_EQ(s->waitExit(), 128 + SIGTERM);
  const std::string tty = readWhole(bin_ / "tty");
  const ProcessResult stty = runProcess({"/bin/stty", "-a", "-F", tty.substr(0, tty.find('\n'))});
  ::kill(editor, SIGKILL);
  EXPECT_EQ(stty.out, readWhole(bin_ / "before"));
  EXPECT_TRUE(hasWord(stty.out, "icanon")) << stty.out;
}

// At a terminal Ctrl-D is one empty answer, at every menu alike, and the
// next read waits for the person again.
TEST_F(AtTheTerminal, CtrlDIsOneEmptyAnswer) {
  auto s = start();
  // At a pause: it returns once; the next screens wait as before.
  s->sendLine("6");
  ASSERT_TRUE(s->waitForNext(kPause));
  s->sendEof();
  ASSERT_TRUE(s->waitForNext(kMainPrompt)) << s->text();
  enterMenu(*s, "5", "请输入选项 [0-7]: ");
  s->sendLine("7");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  size_t from = s->lastMatchEnd();
  // Enter ends the settings screen; the menu comes back, asking again.
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext("请输入选项 [0-7]: ")) << s->text();
  EXPECT_EQ(s->text().substr(from).find("无效选项"), std::string::npos) << s->text().substr(from);
  s->sendLine("0");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));

  // At each submenu's prompt, also after a typed digit: the notice, the
  // warning of an invalid option and a pause that waits.
  struct Menu {
    const char* option;
    const char* prompt;
  };
  for (const Menu& m : {Menu{"2", "请输入选项 [0-5]: "}, Menu{"3", "请输入选项 [0-6]: "},
                        Menu{"4", "请输入选项 [0-6]: "}, Menu{"5", "请输入选项 [0-7]: "}}) {
    SCOPED_TRACE(m.option);
    enterMenu(*s, m.option, m.prompt);
    for (const char* typed : {"", "1"}) {
      s->send(typed);
      s->sendEof();
      if (*typed != '\0') s->sendEof();
      ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
      EXPECT_EQ(withoutTimeStamps(between(s->text(), m.prompt, kPause)),
                "(读取输入失败，使用默认选项)\n[warn] 无效选项，请重新选择\n\n");
      s->sendLine("");
      ASSERT_TRUE(s->waitForNext(m.prompt)) << s->text();
    }
    s->sendLine("0");
    ASSERT_TRUE(s->waitForNext(kMainPrompt));
  }
  // At the main menu the empty answer ends the program, as ever.
  s->sendEof();
  EXPECT_EQ(s->waitExit(), 0);
}

TEST_F(AtTheTerminal, TheDashboardWaitsForCosAtMostFiveSeconds) {
  writeConfig(goodConfig());
  cos().delayHeadersNext("GET", absl::Seconds(60), 10);
  const auto began = steady_clock::now();
  auto s = start();
  const double took = std::chrono::duration<double>(steady_clock::now() - began).count();
  // The check gives up after 5 s, so the prompt comes within 6 s on an idle
  // machine; the bound leaves a loaded one room and stays far below the 60 s
  // that a check on the connection's full limit would take.
  EXPECT_LT(took, 15.0);
  EXPECT_NE(s->text().find("🔧 配置与COS: ⚠️  COS连接失败"), std::string::npos)
      << s->text();
  cos().clearControls();
  quit(*s);
}

TEST_F(AtTheTerminal, LogScreensShowControlBytesAsText) {
  (void)::mkdir((work_ / "logs").c_str(), 0755);
  writeTextFile(work_ / "logs/evil\x1b[2J.log",
                "[2025-01-01 00:00:00] [info] \x1b]0;owned\x07title\n"
                "[2025-01-01 00:00:01] [info] \x1b[2Jcleared \x9b\xc2\x9b\n"
                "[2025-01-01 00:00:02] [info] lone\rreturn tab\there\n"
                "[2025-01-01 00:00:03] [info] bad \xff\xfe utf8 \xe4\xb8\n");
  // Newer than the log the program writes itself.
  const struct timespec tomorrow[2] = {{::time(nullptr) + 86400, 0}, {::time(nullptr) + 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work_ / "logs/evil\x1b[2J.log").c_str(), tomorrow, 0), 0);
  auto s = start();
  enterMenu(*s, "4", "请输入选项 [0-6]: ");
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  const std::string view = s->text().substr(s->text().rfind("📄 查看最新日志"));
  for (const char* shown : {
           "显示最新日志文件: evil\\x1b[2J.log\n",
           "[info] \\x1b]0;owned\\x07title\n",
           "[info] \\x1b[2Jcleared \xef\xbf\xbd\\x9b\n",
           "[info] lone\\x0dreturn tab\there\n",
           "[info] bad \xef\xbf\xbd\xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd\n",
       }) {
    EXPECT_NE(view.find(shown), std::string::npos) << shown << "\n" << view;
  }
  EXPECT_EQ(s->text().find('\x07'), std::string::npos);
  s->sendLine("");
  // The search shows its hits the same way.
  ASSERT_TRUE(s->waitForNext("请输入选项 [0-6]: "));
  s->sendLine("3");
  ASSERT_TRUE(s->waitForNext("请输入搜索关键词: "));
  s->sendLine("owned");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  EXPECT_NE(s->text().find("📄 evil\\x1b[2J.log (找到 1 处匹配):\n"
                           "  [2025-01-01 00:00:00] [2025-01-01 00:00:00] [info] "
                           "\\x1b]0;owned\\x07title\n"),
            std::string::npos)
      << s->text();
  s->sendLine("");
  // And the file picker its names.
  ASSERT_TRUE(s->waitForNext("请输入选项 [0-6]: "));
  s->sendLine("2");
  ASSERT_TRUE(s->waitForNext("[直接回车返回]: ")) << s->text();
  EXPECT_NE(s->text().find(". evil\\x1b[2J.log\n   大小: "), std::string::npos) << s->text();
  EXPECT_EQ(s->text().find('\x07'), std::string::npos);
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext("请输入选项 [0-6]: "));
  endInput(*s);
}

TEST_F(AtTheTerminal, AMalformedSecretIsNeverShown) {
  const char* secrets[] = {"BareSecretValue0001", "UnclosedQuote0002", "1234567890123",
                           "EscapedKeyName0004",  "CaseEscape00005",   "InlineBare00006",
                           "BadEscapeKey0007"};
  writeConfigText(std::string("[cos]\n") + "secret_key = " + secrets[0] + "\n" + "SECRET_KEY = \"" +
                  secrets[1] + "\n" + "secret_key = " + secrets[2] + "\n" +
                  "\"secret\\u005fkey\" = \"" + secrets[3] + "\"\n" + "\"SECRET\\u005FKey\" = '" +
                  secrets[4] + "'\n" + "cos = { secret_key = " + secrets[5] + " }\n" +
                  "\"secret\\qkey\" = \"" + secrets[6] + "\"\n" +
                  "bucket = \"shown-1250000000\"\n");
  auto s = start();
  enterMenu(*s, "2", kConfigPrompt);
  s->sendLine("5");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  const std::string text = s->text();
  EXPECT_NE(text.find("bucket = \"shown-1250000000\"\n"), std::string::npos) << text;
  for (const char* secret : secrets) {
    // Nothing but the last four characters a mask may show.
    const std::string head(secret, std::string_view(secret).size() - 4);
    EXPECT_EQ(text.find(head), std::string::npos) << secret << "\n" << text;
    EXPECT_EQ(dayLog().find(head), std::string::npos) << secret;
  }
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  endInput(*s);
}

// A named pipe where the configuration belongs is refused at once by the
// console, the one-shot backup and the daemon.
TEST_F(AtTheTerminal, ANamedPipeConfigurationIsRefused) {
  ASSERT_EQ(::unlink(configPath().c_str()) == 0 || errno == ENOENT, true);
  ASSERT_EQ(::mkfifo(configPath().c_str(), 0600), 0);
  const std::string refusal =
      "[error] 加载配置失败: 读取配置文件失败: 配置文件不是普通文件: config/config.toml\n";
  {
    PtySession s({.cwd = work_.path()});
    EXPECT_EQ(s.waitExit(), 1) << s.text();
    EXPECT_NE(withoutTimeStamps(s.text()).find(refusal), std::string::npos) << s.text();
  }
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--daemon"}}) {
    const ProcessResult r =
        runOstrel(args, {.cwd = work_.path(), .stdinText = "", .timeoutSeconds = 20});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(withoutTimeStamps(r.out).find(refusal), std::string::npos) << r.out << r.err;
  }
}

TEST_F(AtTheTerminal, AnEditorPathThatDoesNotExist) {
  auto s = start({{"VISUAL", "/nonexistent/editor"}});
  enterMenu(*s, "2", kConfigPrompt);
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  EXPECT_NE(withoutTimeStamps(s->text()).find(
                "[error] 无法打开编辑器: fork/exec /nonexistent/editor: no such file or "
                "directory\n"),
            std::string::npos)
      << s->text();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  endInput(*s);
}

TEST_F(AtTheTerminal, AFailedLogWriteIsToldBeforeThePause) {
  auto s = start();
  // logs/ becomes a file while the console runs.
  ASSERT_EQ(::rename((work_ / "logs").c_str(), (work_ / "logs.old").c_str()), 0);
  writeTextFile(work_ / "logs", "not a directory\n");
  s->sendLine("x");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  const std::string screen = s->lastScreen();
  const size_t error = screen.rfind("[ERROR] 日志写入失败");
  ASSERT_NE(error, std::string::npos) << screen;
  EXPECT_LT(error, screen.rfind(kPause)) << screen;
  EXPECT_EQ(screen.find("[ERROR]", screen.rfind(kPause)), std::string::npos) << screen;
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

}  // namespace
}  // namespace ostrel::testing
