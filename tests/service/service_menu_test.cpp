// The service menu as a user meets it: the real program in a real terminal,
// the menu reached through the main menu, HOME in a temporary directory, and
// tests/launchd/launchctl standing in for launchd first on the PATH, so that installing really
// starts the daemon (the program's copy with --daemon, in the copy's directory).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.h"
#include "gtest/gtest.h"
#include "service/launch_agent_plist.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::PtySession;
using testing::readTextFile;
using testing::TempDir;
using testing::withoutTimeStamps;

constexpr const char* kRule = "------------------------------\n";
constexpr const char* kPause = "\n按 Enter 继续...\n";
constexpr const char* kPrompt = "请输入选项 [0-6]: ";
constexpr const char* kConfirm = "确认卸载？这将删除服务配置 [y/N]: ";
constexpr const char* kNoLaunchctl = "exec: \"launchctl\": executable file not found in $PATH";

std::string menuScreen(const std::string& running, const std::string& autoStart) {
  return std::string("📋 服务管理\n") + kRule + "当前状态: " + running + "\n开机自启: " + autoStart +
         "\n"
         "\n请选择操作:\n"
         "  1. 安装开机自启\n"
         "  2. 启动服务\n"
         "  3. 停止服务\n"
         "  4. 重启服务\n"
         "  5. 查看详细状态\n"
         "  6. 卸载服务\n"
         "  0. 返回主菜单\n" +
         kPrompt;
}

// A live process (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  return text[paren + 2] != 'Z';
}

std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class ServiceMenu : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    for (const std::string& d : {home_, app_, state_}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    }
    // No credentials: the main menu's dashboard stays off the network.
    writeConfig(Config{});
    // No logs/ beside the program: launchd opens the daemon's output files
    // before the daemon runs, so installing must make the directory.
  }

  void TearDown() override {
    session_.reset();
    // Whatever the stand-in started and is still there goes now.
    for (pid_t pid : standInPids()) {
      if (!alive(pid)) continue;
      std::string cmd = cmdline(pid);
      if (cmd.find(root_.path()) != std::string::npos ||
          cmd.find("launchctl") != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  std::vector<pid_t> standInPids() const {
    std::vector<pid_t> pids;
    std::ifstream f(state_ + "/pids");
    for (pid_t pid; f >> pid;) pids.push_back(pid);
    return pids;
  }

  std::vector<pid_t> liveStandInPids() const {
    std::vector<pid_t> pids;
    for (pid_t pid : standInPids()) {
      if (alive(pid)) pids.push_back(pid);
    }
    return pids;
  }

  // The stand-in's calls other than `list`, from the index `from` on.
  std::vector<std::string> actionCalls(size_t from = 0) const {
    std::vector<std::string> calls;
    std::ifstream f(state_ + "/calls");
    for (std::string line; std::getline(f, line);) {
      if (line != "list") calls.push_back(line);
    }
    return std::vector<std::string>(
        calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end());
  }

  std::string plistPath() const { return home_ + "/Library/LaunchAgents/com.ostrel.daemon.plist"; }
  std::string program() const { return app_ + "/ostrel"; }

  // The environment of the program: HOME, and the stand-in first on the
  // PATH; without it no launchctl is there at all. The stand-in's `load`
  // and `start` return once the daemon has ended or is waiting for its
  // schedule, so that the menu's wait after starting it sees it settled
  // however slow the machine is.
  std::map<std::string, std::string> env(bool withStandIn) const {
    std::string path = "/usr/bin:/bin";
    if (withStandIn) path = std::string(OSTREL_SOURCE_DIR) + "/tests/launchd:" + path;
    return {{"HOME", home_},
            {"PATH", path},
            {"OSTREL_LAUNCHD_STATE", state_},
            {"OSTREL_LAUNCHD_SETTLED", "配置文件监控已启用"}};
  }

  // Starts the program (a copy in app_, so the daemon works there) and opens
  // the service menu from the main menu.
  void open(bool withStandIn = true) {
    ASSERT_EQ(testing::runProcess({"/bin/cp", testing::ostrelBinary(), program()}).status, 0);
    session_ = start(env(withStandIn), {program()});
    enterMenu(*session_, "3", kPrompt);
    ASSERT_FALSE(HasFailure());
  }

  // Leaves the menu and the main menu, and expects a normal end.
  void leave() {
    session_->sendLine("0");
    expectMainMenuAgain(*session_);
    quit(*session_);
  }

  // Answers `answer` at the current prompt; returns what follows, up to and
  // including the next `until`, without time stamps.
  std::string answer(const std::string& text, const std::string& until = kPause,
                     double timeout = 30) {
    size_t from = session_->lastMatchEnd();
    session_->sendLine(text);
    EXPECT_TRUE(session_->waitForNext(until, timeout)) << session_->text().substr(from);
    return withoutTimeStamps(session_->text().substr(from, session_->lastMatchEnd() - from));
  }

  // Presses Enter at a pause and waits for the menu again; returns it.
  std::string backToMenu() {
    session_->sendLine("");
    EXPECT_TRUE(session_->waitForNext(kPrompt));
    return session_->lastScreen();
  }

  // The daemon's process ID as the menu shows it; 0 when it shows none.
  pid_t pidOnMenu() {
    std::string screen = session_->lastScreen();
    const std::string mark = "当前状态: ● 运行中 (PID: ";
    size_t at = screen.find(mark);
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(screen.substr(at + mark.size())));
  }

  bool waitForFileText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (testing::pathExists(path) && readTextFile(path).find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir root_;
  // Markup characters in the program's directory must survive the plist.
  const std::string app_ = root_ / "app&<1>";
  const std::string home_ = root_ / "home";
  const std::string state_ = root_ / "launchd";
  std::unique_ptr<PtySession> session_;
};

TEST_F(ServiceMenu, InstallStopStartAndUninstallTheRunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(session_->lastScreen(), menuScreen("○ 已停止", "○ 已禁用"));

  EXPECT_EQ(answer("1"), std::string("🔧 安装开机自启服务\n") + kRule +
                             "[info] 正在安装系统服务...\n"
                             "[info] 正在安装 macOS LaunchAgent 服务...\n"
                             "[info] ✅ macOS LaunchAgent 服务安装成功\n"
                             "[info] ✅ 开机自启服务安装成功\n"
                             "[info] ✅ 服务已注册到系统\n"
                             "[info] ✅ 开机自启已启用\n" +
                             kPause);
  EXPECT_EQ(actionCalls(), std::vector<std::string>{"load " + plistPath()});
  EXPECT_EQ(readTextFile(plistPath()), launchAgentPlist("com.ostrel.daemon", program()));
  struct stat st;
  ASSERT_EQ(::stat(plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The daemon runs: the program's copy with --daemon, in its directory,
  // its output in logs/daemon.log there.
  backToMenu();
  const pid_t daemon = pidOnMenu();
  ASSERT_GT(daemon, 0) << session_->lastScreen();
  EXPECT_EQ(session_->lastScreen(),
            menuScreen("● 运行中 (PID: " + std::to_string(daemon) + ")", "✅ 已启用"));
  EXPECT_TRUE(alive(daemon));
  EXPECT_EQ(cmdline(daemon), program() + " --daemon ");
  EXPECT_EQ(linkText("/proc/" + std::to_string(daemon) + "/cwd"), app_);
  EXPECT_TRUE(waitForFileText(app_ + "/logs/daemon.log", "=== 启动守护进程模式 ==="));

  // The detailed screen, with the ps line for the process.
  std::string details = answer("5");
  const std::string head = std::string("📊 详细服务状态\n") + kRule +
                           "安装状态: ✅ 已安装\n"
                           "运行状态: ● 运行中 (PID: " +
                           std::to_string(daemon) +
                           ")\n"
                           "开机自启: ✅ 已启用\n"
                           "进程PID: " +
                           std::to_string(daemon) +
                           "\n"
                           "进程信息: " +
                           std::to_string(daemon) + " ";
  EXPECT_TRUE(details.starts_with(head)) << details;
  const std::string tail =
      "ostrel\n\nmacOS LaunchAgent 信息:\n配置文件: ✅ " + plistPath() + "\n" + kPause;
  EXPECT_TRUE(details.ends_with(tail)) << details;
  backToMenu();

  // Stop: the process is gone and the menu says so.
  EXPECT_EQ(answer("3"), std::string("⏹️  停止服务\n") + kRule +
                             "[info] 正在停止服务...\n"
                             "[info] 正在停止服务...\n"
                             "[info] ✅ 服务停止成功\n"
                             "[info] ✅ 服务停止成功\n"
                             "[info] ✅ 服务已停止\n" +
                             kPause);
  EXPECT_FALSE(alive(daemon));
  EXPECT_EQ(backToMenu(), menuScreen("○ 已停止", "✅ 已启用"));

  // Start: the lines in their order, then the running line after the wait.
  std::string started = answer("2");
  const std::string startHead = std::string("▶️  启动服务\n") + kRule +
                                "[info] 正在启动服务...\n"
                                "[info] 正在启动服务...\n"
                                "[info] ✅ 服务启动成功\n"
                                "[info] ✅ 服务启动成功\n"
                                "[info] 正在等待服务启动...\n"
                                "[info] ✅ 服务正在运行 (PID: ";
  ASSERT_TRUE(started.starts_with(startHead)) << started;
  const pid_t second = static_cast<pid_t>(std::stol(started.substr(startHead.size())));
  EXPECT_EQ(started, startHead + std::to_string(second) + ")\n" + kPause);
  EXPECT_NE(second, daemon);
  EXPECT_TRUE(alive(second));
  backToMenu();
  EXPECT_EQ(pidOnMenu(), second);

  // Uninstall: "n" and Enter alone cancel it.
  for (const char* no : {"n", "", "yess"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(answer("6", kConfirm), std::string("🗑️  卸载服务\n") + kRule +
                                         "⚠️  警告: 即将卸载备份服务\n"
                                         "这将删除开机自启设置，但不会删除你的备份文件\n"
                                         "\n" +
                                         kConfirm);
    EXPECT_EQ(answer(no), std::string("[info] 取消卸载服务\n") + kPause);
    backToMenu();
    EXPECT_TRUE(testing::pathExists(plistPath()));
    EXPECT_TRUE(alive(second));
  }

  // Confirmed: the stop runs twice, the plist goes, the daemon ends.
  const size_t callsBefore = actionCalls().size();
  answer("6", kConfirm);
  EXPECT_EQ(answer(" YeS "), std::string("[info] 正在卸载服务...\n"
                                         "[info] 正在停止服务...\n"
                                         "[info] 正在停止服务...\n"
                                         "[info] ✅ 服务停止成功\n"
                                         "[info] 正在删除服务配置...\n"
                                         "[info] 正在卸载 macOS LaunchAgent 服务...\n"
                                         "[info] 正在停止服务...\n"
                                         "[info] ✅ 服务停止成功\n"
                                         "[info] ✅ macOS LaunchAgent 服务卸载成功\n"
                                         "[info] ✅ 服务卸载成功\n"
                                         "[info] ✅ 服务配置已删除\n") +
                                 kPause);
  EXPECT_EQ(actionCalls(callsBefore),
            (std::vector<std::string>{"stop com.ostrel.daemon", "stop com.ostrel.daemon",
                                      "unload " + plistPath()}));
  EXPECT_FALSE(testing::pathExists(plistPath()));
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(backToMenu(), menuScreen("○ 已停止", "○ 已禁用"));
  leave();
  EXPECT_EQ(liveStandInPids(), std::vector<pid_t>{});
}

TEST_F(ServiceMenu, RestartReplacesTheDaemonProcess) {
  ASSERT_NO_FATAL_FAILURE(open());
  answer("1");
  backToMenu();
  const pid_t first = pidOnMenu();
  ASSERT_GT(first, 0);

  const size_t callsBefore = actionCalls().size();
  std::string restarted = answer("4", kPause, 60);
  EXPECT_EQ(actionCalls(callsBefore),
            (std::vector<std::string>{"stop com.ostrel.daemon", "start com.ostrel.daemon"}));
  const std::string head = std::string("🔄 重启服务\n") + kRule +
                           "[info] 正在重启服务...\n"
                           "[info] 正在停止服务...\n"
                           "[info] ✅ 服务停止成功\n"
                           "[info] 正在启动服务...\n"
                           "[info] ✅ 服务启动成功\n"
                           "[info] ✅ 服务重启成功\n"
                           "[info] 正在等待服务启动...\n"
                           "[info] ✅ 服务正在运行 (PID: ";
  ASSERT_TRUE(restarted.starts_with(head)) << restarted;
  const pid_t second = static_cast<pid_t>(std::stol(restarted.substr(head.size())));
  EXPECT_EQ(restarted, head + std::to_string(second) + ")\n" + kPause);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(second));
  backToMenu();
  EXPECT_EQ(pidOnMenu(), second);
  leave();
}

TEST_F(ServiceMenu, ADaemonThatEndsAtOnceGivesTheWarning) {
  // A configuration the daemon cannot load ends it right after it starts.
  ASSERT_EQ(::mkdir((app_ + "/config").c_str(), 0755), 0);
  testing::writeTextFile(app_ + "/config/config.toml", "[cos\nbroken = ", 0600);
  ASSERT_NO_FATAL_FAILURE(open());
  answer("1");
  EXPECT_TRUE(waitForFileText(app_ + "/logs/daemon.log", "加载配置失败"));
  backToMenu();

  std::string started = answer("2");
  EXPECT_EQ(started, std::string("▶️  启动服务\n") + kRule +
                         "[info] 正在启动服务...\n"
                         "[info] 正在启动服务...\n"
                         "[info] ✅ 服务启动成功\n"
                         "[info] ✅ 服务启动成功\n"
                         "[info] 正在等待服务启动...\n"
                         "[warn] ⚠️  服务已停止，请检查配置\n" +
                         kPause);
  EXPECT_EQ(backToMenu(), menuScreen("○ 已停止", "✅ 已启用"));

  std::string details = answer("5");
  EXPECT_EQ(details, std::string("📊 详细服务状态\n") + kRule +
                         "安装状态: ✅ 已安装\n"
                         "运行状态: ○ 已停止\n"
                         "开机自启: ✅ 已启用\n"
                         "\nmacOS LaunchAgent 信息:\n"
                         "配置文件: ✅ " +
                         plistPath() + "\n" + kPause);
  backToMenu();
  leave();
}

TEST_F(ServiceMenu, WithoutLaunchctlEveryActionReportsTheRunnersText) {
  ASSERT_NO_FATAL_FAILURE(open(/*withStandIn=*/false));
  EXPECT_EQ(session_->lastScreen(), menuScreen("○ 已停止", "○ 已禁用"));

  // Install writes the plist, fails at the load step and takes the plist
  // away again.
  EXPECT_EQ(answer("1"), std::string("🔧 安装开机自启服务\n") + kRule +
                             "[info] 正在安装系统服务...\n"
                             "[info] 正在安装 macOS LaunchAgent 服务...\n"
                             "[error] 安装服务失败: 加载 LaunchAgent 失败: " +
                             kNoLaunchctl +
                             "\n"
                             "[info] 建议解决方案:\n"
                             "[info]   1. 确保已安装 Command Line Tools\n"
                             "[info]   2. 检查 ~/Library/LaunchAgents 目录权限\n"
                             "[info]   3. 尝试手动执行: launchctl load "
                             "~/Library/LaunchAgents/com.ostrel.daemon.plist\n" +
                             kPause);
  EXPECT_FALSE(testing::pathExists(plistPath()));
  EXPECT_EQ(backToMenu(), menuScreen("○ 已停止", "○ 已禁用"));

  EXPECT_EQ(answer("5"), std::string("📊 详细服务状态\n") + kRule +
                             "安装状态: ○ 未安装\n"
                             "运行状态: ○ 已停止\n"
                             "开机自启: ○ 已禁用\n"
                             "\nmacOS LaunchAgent 信息:\n"
                             "配置文件: ❌ " +
                             plistPath() +
                             "\n"
                             "\n最近错误: " +
                             kNoLaunchctl + "\n" + kPause);
  backToMenu();

  EXPECT_EQ(answer("2"), std::string("▶️  启动服务\n") + kRule +
                             "[info] 正在启动服务...\n"
                             "[info] 正在启动服务...\n"
                             "[error] 启动服务失败: 启动服务失败: " +
                             kNoLaunchctl +
                             "\n"
                             "[info] 建议解决方案:\n"
                             "[info]   1. 检查服务是否已安装\n"
                             "[info]   2. 查看服务日志获取详细错误信息\n"
                             "[info]   3. 尝试重启整个系统\n" +
                             kPause);
  backToMenu();

  EXPECT_EQ(answer("3"), std::string("⏹️  停止服务\n") + kRule +
                             "[info] 正在停止服务...\n"
                             "[info] 正在停止服务...\n"
                             "[error] 停止服务失败: 停止服务失败: " +
                             kNoLaunchctl +
                             "\n"
                             "[info] 建议解决方案:\n"
                             "[info]   1. 检查服务是否正在运行\n"
                             "[info]   2. 确认有足够的权限停止服务\n"
                             "[info]   3. 查看服务日志了解详细错误\n" +
                             kPause);
  backToMenu();

  // A failed restart pauses twice.
  EXPECT_EQ(answer("4"), std::string("🔄 重启服务\n") + kRule +
                             "[info] 正在重启服务...\n"
                             "[info] 正在停止服务...\n"
                             "[error] 重启服务失败: 停止服务失败: " +
                             kNoLaunchctl +
                             "\n"
                             "[info] 建议解决方案:\n"
                             "[info]   1. 检查服务状态和系统权限\n" +
                             kPause);
  EXPECT_EQ(answer(""), kPause);
  backToMenu();

  // Uninstall goes through: the unload only warns.
  answer("6", kConfirm);
  EXPECT_EQ(answer("y"), std::string("[info] 正在卸载服务...\n"
                                     "[info] 正在停止服务...\n"
                                     "[info] 正在停止服务...\n"
                                     "[info] 正在删除服务配置...\n"
                                     "[info] 正在卸载 macOS LaunchAgent 服务...\n"
                                     "[info] 正在停止服务...\n"
                                     "[warn] 卸载服务失败: ") +
                             kNoLaunchctl +
                             "\n"
                             "[info] ✅ macOS LaunchAgent 服务卸载成功\n"
                             "[info] ✅ 服务卸载成功\n"
                             "[info] ✅ 服务配置已删除\n" +
                             kPause);
  EXPECT_FALSE(testing::pathExists(plistPath()));
  backToMenu();

  EXPECT_EQ(answer("5"), std::string("📊 详细服务状态\n") + kRule +
                             "安装状态: ○ 未安装\n"
                             "运行状态: ○ 已停止\n"
                             "开机自启: ○ 已禁用\n"
                             "\nmacOS LaunchAgent 信息:\n"
                             "配置文件: ❌ " +
                             plistPath() +
                             "\n"
                             "\n最近错误: " +
                             kNoLaunchctl + "\n" + kPause);
  backToMenu();
  leave();
}

TEST_F(ServiceMenu, OnlyTheOfferedCharactersAreOptions) {
  ASSERT_NO_FATAL_FAILURE(open(/*withStandIn=*/false));
  for (const char* bad : {"7", "", "00", "１", "a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(answer(bad), std::string("[warn] 无效选项，请重新选择\n") + kPause);
    EXPECT_EQ(backToMenu(), menuScreen("○ 已停止", "○ 已禁用"));
  }
  // Spaces around an answer do not count.
  EXPECT_TRUE(answer(" 5 ").starts_with("📊 详细服务状态\n"));
  backToMenu();
  leave();
}

TEST_F(ServiceMenu, TheEndOfInputEndsTheMenu) {
  ASSERT_NO_FATAL_FAILURE(open(/*withStandIn=*/false));
  size_t from = session_->lastMatchEnd();
  // The menu leaves at once, as every menu does when input has ended.
  EXPECT_EQ(withoutTimeStamps(endInput(*session_).substr(from)),
            "(读取输入失败，使用默认选项)\n");
}

// The main menu's dashboard reads the same manager: the service line from the
// job listing, the auto-start line from the plist and the listing.
TEST_F(ServiceMenu, TheDashboardFollowsTheService) {
  ASSERT_EQ(testing::runProcess({"/bin/cp", testing::ostrelBinary(), program()}).status, 0);
  // The main menu's first drawing, then the program leaves.
  auto dashboard = [&](bool withStandIn) -> std::string {
    auto s = start(env(withStandIn), {program()});
    quit(*s);
    return s->lastScreen();
  };
  std::string out = dashboard(false);
  EXPECT_NE(out.find(" | 🔄 服务: ○ 服务已停止\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" | 🚀 开机自启: ○ 未安装开机自启\n"), std::string::npos) << out;

  // Installed, but without a job listing auto-start cannot be confirmed.
  ASSERT_EQ(testing::runProcess({"/bin/mkdir", "-p", home_ + "/Library/LaunchAgents"}).status, 0);
  testing::writeTextFile(plistPath(), launchAgentPlist("com.ostrel.daemon", program()));
  out = dashboard(false);
  EXPECT_NE(out.find(" | 🚀 开机自启: ○ 开机自启已禁用\n"), std::string::npos) << out;

  // Loaded into the stand-in: the daemon runs and starts at login.
  ASSERT_EQ(testing::runProcess(
                {std::string(OSTREL_SOURCE_DIR) + "/tests/launchd/launchctl", "load", plistPath()},
                {.env = {{"OSTREL_LAUNCHD_STATE", state_}}})
                .status,
            0);
  out = dashboard(true);
  EXPECT_NE(out.find(" | 🔄 服务: ✅ 服务运行中\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" | 🚀 开机自启: ✅ 开机自启已启用\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel
