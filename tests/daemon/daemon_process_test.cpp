// The daemon as a process: its clock set a few seconds before the scheduled
// minute with libfaketime, its configuration rewritten while it waits, and
// signals sent to it.
#include "daemon_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using ::testing::_;
using testing::DaemonProcess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::pathExists;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeTextFile;

const char* kZone = "Europe/Berlin";

struct Credentials {
  std::string SecretID = "AKIDdaemontest";
  std::string SecretKey = "daemon-test-key";
};

std::string configText(bool enabled, int hour, int minute, const std::string& tz = "",
                       const Credentials& creds = {}) {
  return absl::StrFormat(
      "[cos]\n"
      "secret_id = \"%s\"\n"
      "secret_key = \"%s\"\n"
      "bucket = \"daemon-1250000000\"\n"
      "region = \"ap-guangzhou\"\n"
      "prefix = \"backup/\"\n"
      "keep_days = 30\n"
      "[backup]\n"
      "data_dir = \"./data\"\n"
      "[backup.schedule]\n"
      "enabled = %s\n"
      "hour = %d\n"
      "minute = %d\n"
      "timezone = \"%s\"\n",
      creds.SecretID, creds.SecretKey, enabled ? "true" : "false", hour, minute, tz);
}

// Rewrites the file in place with a single write call, as one save of an
// editor that writes in place does. The text is padded with line breaks so
// that it is never shorter than before (no truncation, so one event).
void rewriteInPlace(const std::string& path, std::string text) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (text.size() < static_cast<size_t>(st.st_size))
    text.append(static_cast<size_t>(st.st_size) - text.size(), '\n');
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Saves the way many editors do: a new file beside the old one, renamed
// over it.
void saveByRename(const std::string& path, const std::string& text) {
  writeTextFile(path + ".swp", text, 0600);
  ASSERT_EQ(::rename((path + ".swp").c_str(), path.c_str()), 0);
}

// A proxy that accepts every connection, holds it and closes it without an
// answer: each upload attempt fails when its connection is let go. With a
// hold time, each connection is let go after that long; without one, every
// connection is held until release(). The test can wait until the daemon's
// run has reached the upload (a connection has come).
class HoldingProxy {
 public:
  explicit HoldingProxy(std::optional<std::chrono::milliseconds> hold) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingProxy() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return absl::StrFormat("http://127.0.0.1:%d", port_); }

  // Whether `n` connections have come within the time.
  bool waitForConnections(int n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
  }

  // Lets go of the held connection and of every one to come at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::unique_lock lock(mutex_);
      ++accepted_;
      changed_.notify_all();
      auto letGo = [this] { return stop_ || released_; };
      if (hold_) {
        changed_.wait_for(lock, *hold_, letGo);
      } else {
        changed_.wait(lock, letGo);
      }
      lock.unlock();
      ::close(conn);
    }
  }

  std::optional<std::chrono::milliseconds> hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool released_ = false;
  int accepted_ = 0;
};

// A loopback port that refuses every connection at once: bound, never
// listening. The socket stays bound for the life of the object, so no other
// program can take the port meanwhile and answer in its place.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return absl::StrFormat("http://127.0.0.1:%d", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The seconds since midnight of a line's time stamp "[YYYY-MM-DD HH:MM:SS]".
int secondsOfDay(const std::string& line) {
  if (line.size() < 21) return -1;
  return std::stoi(line.substr(12, 2)) * 3600 + std::stoi(line.substr(15, 2)) * 60 +
         std::stoi(line.substr(18, 2));
}

const std::vector<std::string> kStartLines = {
    "[daemon] === 启动守护进程模式 ===",
    "[daemon] 定时任务配置: 每天 02:00 执行",
    "[daemon] 时区: ",
    "[daemon] 按 Ctrl+C 停止程序",
    "[daemon] 配置文件监控已启用，修改配置后将自动重载",
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::fakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    ASSERT_EQ(::mkdir(dir_.path().c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir((dir_ / "config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "data").c_str(), 0755), 0);
    writeTextFile(dir_ / "data/notes.txt", "something worth keeping\n");
  }

  void TearDown() override {
    // The daemon never writes the schedule history.
    EXPECT_FALSE(pathExists(dir_ / "logs/schedule-history.log"));
  }

  void writeConfig(const std::string& text) { writeTextFile(configPath(), text, 0600); }
  std::string configPath() const { return dir_ / "config/config.toml"; }

  std::unique_ptr<DaemonProcess> start(const std::string& fakeStart,
                                       std::map<std::string, std::string> env = {}) {
    if (!env.contains("HTTPS_PROXY")) env["HTTPS_PROXY"] = refusing_.url();
    return std::make_unique<DaemonProcess>(dir_.path(), fakeStart, kZone, env);
  }

  // Stops the daemon with `sig` while it waits and checks its last line and
  // status.
  static void stopWith(DaemonProcess& d, int sig) {
    d.signal(sig);
    EXPECT_THAT(d.takeLines(1), ElementsAre("[daemon] 收到停止信号，正在退出..."));
    EXPECT_EQ(d.waitExit(), 0) << d.output();
  }

  TempDir dir_;
  RefusingPort refusing_;
};

TEST_F(DaemonProcessTest, StartLinesNextRunAndStopOnSigterm) {
  writeConfig(configText(true, 2, 0));
  auto d = start("2026-01-01 01:00:00");
  EXPECT_THAT(d->takeLines(5), ElementsAreArray(kStartLines));
  const auto next = d->takeLines(1);
  ASSERT_EQ(next.size(), 1u) << d->output();
  // Just under an hour: the clock has moved on a little since start-up.
  EXPECT_THAT(next[0], StartsWith("[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 59m59."));
  EXPECT_THAT(d->output(), StartsWith("[2026-01-01 01:00:00] [daemon] === 启动守护进程模式 ===\n"));
  stopWith(*d, SIGTERM);
}

TEST_F(DaemonProcessTest, EnablingDisablingAndUnchangedSaves) {
  writeConfig(configText(false, 3, 7));
  auto d = start("2026-01-01 01:00:00");
  auto lines = d->takeLines(6);
  ASSERT_EQ(lines.size(), 6u) << d->output();
  EXPECT_EQ(lines[1], "[daemon] 定时任务配置: 每天 03:07 执行");
  EXPECT_EQ(lines[5], "[daemon] 定时任务未启用，等待配置文件变化...");

  rewriteInPlace(configPath(), configText(true, 3, 7));
  lines = d->takeLines(4);
  ASSERT_EQ(lines.size(), 4u) << d->output();
  EXPECT_THAT(lines,
              ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                          "[daemon] 检测到定时任务已启用",
                          StartsWith("[daemon] 下次执行时间: 2026-01-01 03:07:00 (等待 2h")));

  rewriteInPlace(configPath(), configText(false, 3, 7));
  EXPECT_THAT(d->takeLines(4), ElementsAre("[daemon] 检测到配置文件变化，正在重载...",
                                           "[daemon] 配置重载成功", "[daemon] 定时任务已禁用",
                                           "[daemon] 定时任务未启用，等待配置文件变化..."));

  // A save that changes nothing of the schedule (a comment here).
  rewriteInPlace(configPath(), configText(false, 3, 7) + "# 只改了注释\n");
  EXPECT_THAT(d->takeLines(4),
              ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                          "[daemon] 定时任务仍处于禁用状态",
                          "[daemon] 定时任务未启用，等待配置文件变化..."));
  stopWith(*d, SIGINT);
}

TEST_F(DaemonProcessTest, RetimingWhileEnabled) {
  writeConfig(configText(true, 2, 0));
  auto d = start("2026-01-01 01:00:00");
  ASSERT_EQ(d->takeLines(6).size(), 6u) << d->output();
  rewriteInPlace(configPath(), configText(true, 2, 30));
  EXPECT_THAT(d->takeLines(4),
              ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                          "[daemon] 定时任务配置更新: 每天 02:30",
                          StartsWith("[daemon] 下次执行时间: 2026-01-01 02:30:00 (等待 1h29m5")));
  stopWith(*d, SIGTERM);
}

// An editor that saves by renaming a new file over the old one replaces the
// watched file; the change is still seen, and so is the save after it. A
// change of mode alone is no write.
TEST_F(DaemonProcessTest, SaveByRenameReloadsEveryTime) {
  writeConfig(configText(true, 2, 0));
  auto d = start("2026-01-01 01:00:00");
  ASSERT_EQ(d->takeLines(6).size(), 6u) << d->output();
  for (int minute : {15, 45}) {
    SCOPED_TRACE(minute);
    saveByRename(configPath(), configText(true, 2, minute));
    EXPECT_THAT(d->takeLines(4),
                ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                            absl::StrFormat("[daemon] 定时任务配置更新: 每天 02:%02d", minute),
                            HasSubstr(absl::StrFormat("2026-01-01 02:%02d:00", minute))));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(::chmod(configPath().c_str(), 0644), 0);
  // Let the daemon look at the file before it is written: an event is
  // judged by the file's state when it is handled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rewriteInPlace(configPath(), configText(true, 4, 0));
  EXPECT_THAT(
      d->takeLines(4),
      ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                  "[daemon] 定时任务配置更新: 每天 04:00", HasSubstr("2026-01-01 04:00:00")));
  stopWith(*d, SIGTERM);
}

// A configuration rewritten with garbage is refused; the schedule in force
// still runs on time.
TEST_F(DaemonProcessTest, SyntaxErrorKeepsTheOldScheduleRunning) {
  writeConfig(configText(true, 2, 0));
  auto d = start("2026-01-01 01:59:54");
  ASSERT_EQ(d->takeLines(6).size(), 6u) << d->output();
  rewriteInPlace(configPath(), "[backup.schedule\nenabled = = yes\n");
  auto lines = d->takeLines(3);
  ASSERT_EQ(lines.size(), 3u) << d->output();
  EXPECT_EQ(lines[0], "[daemon] 检测到配置文件变化，正在重载...");
  EXPECT_THAT(lines[1], StartsWith("[error] 配置重载失败: "));
  EXPECT_THAT(lines[2], StartsWith("[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 "));
  EXPECT_EQ(d->skipTo("[daemon] 开始执行定时备份...", 15000).substr(0, 22),
            "[2026-01-01 02:00:00] ")
      << d->output();
  EXPECT_THAT(d->takeLines(1), ElementsAre("[schedule] === 开始执行定时备份 ==="));
  EXPECT_THAT(d->skipTo("[daemon] 下次执行时间: "),
              HasSubstr("下次执行时间: 2026-01-02 02:00:00 (等待 23h59m"));
  stopWith(*d, SIGTERM);
}

TEST_F(DaemonProcessTest, UnloadableZoneIsLoggedOnEveryPass) {
  writeConfig(configText(true, 2, 0, "Mars/Base"));
  auto d = start("2026-01-01 01:00:00");
  auto lines = d->takeLines(7);
  ASSERT_EQ(lines.size(), 7u) << d->output();
  EXPECT_EQ(lines[2], "[daemon] 时区: Mars/Base");
  EXPECT_EQ(lines[5], "[error] 加载时区失败: unknown time zone Mars/Base，使用本地时区");
  EXPECT_THAT(lines[6], StartsWith("[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 59m"));
  rewriteInPlace(configPath(), configText(true, 2, 0, "Mars/Base") + "# 注释\n");
  EXPECT_THAT(d->takeLines(5),
              ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                          "[daemon] 定时任务配置更新: 每天 02:00",
                          "[error] 加载时区失败: unknown time zone Mars/Base，使用本地时区",
                          StartsWith("[daemon] 下次执行时间: 2026-01-01 02:00:00")));
  stopWith(*d, SIGTERM);
}

// A zone other than the machine's: the wait is computed in the schedule's
// zone and the time shown in it.
TEST_F(DaemonProcessTest, ScheduleZoneDiffersFromTheMachine) {
  writeConfig(configText(true, 2, 0, "Asia/Shanghai"));
  // 20:00 in Berlin is 03:00 the next day in Shanghai.
  auto d = start("2026-01-10 20:00:00");
  auto lines = d->takeLines(6);
  ASSERT_EQ(lines.size(), 6u) << d->output();
  EXPECT_THAT(lines[5], StartsWith("[daemon] 下次执行时间: 2026-01-12 02:00:00 (等待 22h59m5"));
  stopWith(*d, SIGTERM);
}

// SIGINT while a run is in progress: the run ends first, then the daemon
// stops at its next wait.
TEST_F(DaemonProcessTest, SigintDuringARunLetsItFinish) {
  writeConfig(configText(true, 2, 0));
  HoldingProxy proxy(std::chrono::milliseconds(1000));
  auto d = start("2026-01-01 01:59:58", {{"HTTPS_PROXY", proxy.url()}});
  const std::string started = d->skipTo("[schedule] === 开始执行定时备份 ===");
  ASSERT_FALSE(started.empty()) << d->output();
  // Inside the run: its first upload attempt waits at the proxy.
  ASSERT_TRUE(proxy.waitForConnections(1)) << d->output();
  d->signal(SIGINT);
  EXPECT_EQ(d->waitExit(), 0) << d->output();
  const std::string out = d->output();
  // The stand-in's run succeeds, the real one fails at the proxy.
  size_t finished = out.find("[schedule] === 定时备份完成 ===");
  if (finished == std::string::npos) finished = out.find("[error] 定时备份执行失败: ");
  ASSERT_NE(finished, std::string::npos) << out;
  // The signal cut nothing short: the run took its full length (three
  // seconds for the stand-in, three held attempts for the real upload).
  const size_t stamp = out.rfind("\n[", finished) + 1;
  EXPECT_GE(secondsOfDay(out.substr(stamp)) - secondsOfDay(started), 3) << out;
  const size_t next = out.find("[daemon] 下次执行时间: 2026-01-02 02:00:00", finished);
  ASSERT_NE(next, std::string::npos) << out;
  EXPECT_NE(out.find("[daemon] 收到停止信号，正在退出...", next), std::string::npos) << out;
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
}

// A second stop signal during a run cancels it: the upload stops at once,
// tmp/ goes, and the daemon ends with 0. (Two different signals, so that the
// kernel cannot merge them into one.)
TEST_F(DaemonProcessTest, ASecondSignalDuringARunCancelsIt) {
  writeConfig(configText(true, 2, 0));
  HoldingProxy proxy(std::nullopt);  // the upload hangs until cancelled
  auto d = start("2026-01-01 01:59:58", {{"HTTPS_PROXY", proxy.url()}});
  ASSERT_FALSE(d->skipTo("[schedule] === 开始执行定时备份 ===").empty()) << d->output();
  ASSERT_TRUE(proxy.waitForConnections(1)) << d->output();
  d->signal(SIGTERM);
  d->signal(SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(d->waitExit(), 0) << d->output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  const std::string out = d->output();
  const size_t cancelled = out.find("[warn] 备份已取消");
  ASSERT_NE(cancelled, std::string::npos) << out;
  EXPECT_NE(out.find("[daemon] 收到停止信号，正在退出...", cancelled), std::string::npos) << out;
  EXPECT_EQ(out.find("[error]"), std::string::npos) << out;
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
  proxy.release();
}

// A configuration written during a run is seen at once (its line is logged
// during the run) and reloaded when the run is over.
TEST_F(DaemonProcessTest, ReloadDuringARunWaitsForItsEnd) {
  writeConfig(configText(true, 2, 0));
  // The run's upload waits at the proxy until the change has been seen.
  HoldingProxy proxy(std::nullopt);
  auto d = start("2026-01-01 01:59:58", {{"HTTPS_PROXY", proxy.url()}});
  ASSERT_FALSE(d->skipTo("[schedule] === 开始执行定时备份 ===").empty()) << d->output();
  ASSERT_TRUE(proxy.waitForConnections(1)) << d->output();
  rewriteInPlace(configPath(), configText(true, 2, 30));
  EXPECT_FALSE(d->skipTo("[daemon] 检测到配置文件变化，正在重载...").empty()) << d->output();
  proxy.release();
  EXPECT_THAT(d->skipTo("[daemon] 下次执行时间: "), HasSubstr("下次执行时间: 2026-01-02 02:00:00"))
      << d->output();
  EXPECT_THAT(d->takeLines(3),
              ElementsAre("[daemon] 配置重载成功", "[daemon] 定时任务配置更新: 每天 02:30",
                          StartsWith("[daemon] 下次执行时间: 2026-01-01 02:30:00 (等待 2")));
  const std::string out = d->output();
  const size_t runEnd = out.find("[error] 定时备份执行失败: ") == std::string::npos
                            ? out.find("=== 定时备份完成 ===")
                            : out.find("[error] 定时备份执行失败: ");
  EXPECT_LT(out.find("检测到配置文件变化"), runEnd) << out;
  EXPECT_LT(runEnd, out.find("配置重载成功")) << out;
  stopWith(*d, SIGTERM);
}

// A save in place truncates the file and then writes it. The empty file in
// between is not loaded: one reload, of the whole file, however long the
// file stays empty.
TEST_F(DaemonProcessTest, SaveInPlaceReloadsOnceWhole) {
  writeConfig(configText(true, 2, 0));
  auto d = start("2026-01-01 01:00:00");
  ASSERT_EQ(d->takeLines(6).size(), 6u) << d->output();
  for (int minute : {30, 45}) {
    SCOPED_TRACE(minute);
    ASSERT_EQ(::truncate(configPath().c_str(), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rewriteInPlace(configPath(), configText(true, 2, minute));
    EXPECT_THAT(d->takeLines(4),
                ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                            absl::StrFormat("[daemon] 定时任务配置更新: 每天 02:%02d", minute),
                            HasSubstr(absl::StrFormat("2026-01-01 02:%02d:00", minute))));
  }
  // A touch is no write either.
  ASSERT_EQ(::utimensat(AT_FDCWD, configPath().c_str(), nullptr, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopWith(*d, SIGTERM);
  EXPECT_THAT(d->output(), Not(HasSubstr("定时任务已禁用")));
}

// Two daemons in one working directory: when the second one's run comes
// while the first one's run holds the lock, it is skipped.
TEST_F(DaemonProcessTest, SecondDaemonSkipsWhileTheFirstRuns) {
  writeConfig(configText(true, 2, 0));
  // The first one's upload waits at the proxy until the second one's run
  // has come and gone.
  HoldingProxy proxy(std::nullopt);
  const std::map<std::string, std::string> env = {{"HTTPS_PROXY", proxy.url()}};
  auto first = start("2026-01-01 01:59:57", env);
  ASSERT_EQ(first->takeLines(6).size(), 6u) << first->output();
  EXPECT_FALSE(first->skipTo("[schedule] === 开始执行定时备份 ===").empty()) << first->output();
  ASSERT_TRUE(proxy.waitForConnections(1)) << first->output();
  // The second one's run comes while the first one's runs.
  auto second = start("2026-01-01 01:59:58", env);
  ASSERT_EQ(second->takeLines(6).size(), 6u) << second->output();
  EXPECT_THAT(second->skipTo("[daemon] 开始执行定时备份..."), HasSubstr("[2026-01-01 02:00:00]"));
  EXPECT_THAT(second->takeLines(2),
              ElementsAre(absl::StrFormat("[warn] 检测到备份进程正在运行 (PID: %d)", first->pid()),
                          "[warn] 定时备份跳过：已有备份进程正在运行"));
  EXPECT_THAT(second->takeLines(1),
              ElementsAre(StartsWith("[daemon] 下次执行时间: 2026-01-02 02:00:00")));
  // The skipped run left the first one's files alone.
  EXPECT_EQ(testing::readTextFile(dir_ / "tmp/backup.pid"), std::to_string(first->pid()));
  proxy.release();
  EXPECT_FALSE(first->skipTo("[daemon] 下次执行时间: 2026-01-02 02:00:00").empty())
      << first->output();
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
  stopWith(*first, SIGTERM);
  stopWith(*second, SIGTERM);
}

// A failed run is logged by the run and by the loop with the same text; tmp/
// is gone and the next run is tomorrow's.
TEST_F(DaemonProcessTest, FailedRunIsLoggedTwiceAndRetriedTomorrow) {
  writeConfig(configText(true, 2, 0));
  // The run fails because the proxy refuses every connection.
  auto d = start("2026-01-01 01:59:58");
  const std::string failed = d->skipTo("[error] 定时备份失败: ");
  ASSERT_FALSE(failed.empty()) << d->output();
  const std::string cause =
      failed.substr(failed.find("定时备份失败: ") + std::string("定时备份失败: ").size());
  EXPECT_THAT(d->takeLines(2),
              ElementsAre("[error] 定时备份执行失败: " + cause,
                          StartsWith("[daemon] 下次执行时间: 2026-01-02 02:00:00")));
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
  stopWith(*d, SIGTERM);
}

TEST_F(DaemonProcessTest, EmptySourceEndsTheDaemonWithStatus0) {
  ASSERT_EQ(::unlink((dir_ / "data/notes.txt").c_str()), 0);
  writeConfig(configText(true, 2, 0));
  auto d = start("2026-01-01 01:59:58");
  ASSERT_FALSE(d->skipTo("[schedule] === 开始执行定时备份 ===").empty()) << d->output();
  EXPECT_EQ(d->waitExit(), 0) << d->output();
  EXPECT_THAT(d->output(), HasSubstr("[skip] "));
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
}

// Runs against the COS test server on loopback.
class DaemonCosTest : public DaemonProcessTest {
 protected:
  std::map<std::string, std::string> serverEnv() {
    return {{"HTTPS_PROXY", server_.proxyUrl()}, {"SSL_CERT_FILE", server_.caFile()}};
  }
  Credentials serverCredentials() { return {server_.secretId(), server_.secretKey()}; }

  testing::CosServer server_{testing::CosServerOptions{.bucket = "daemon-1250000000"}};
};

// The run starts at the scheduled second and stores the archive named after
// that second; tmp/ is gone afterwards and the next run is tomorrow's.
TEST_F(DaemonCosTest, RunOnTimeStoresTheArchive) {
  writeConfig(configText(true, 2, 0, "", serverCredentials()));
  auto d = start("2026-01-01 01:59:58", serverEnv());
  EXPECT_THAT(d->skipTo("[daemon] 开始执行定时备份..."), StartsWith("[2026-01-01 02:00:00] "))
      << d->output();
  ASSERT_FALSE(d->skipTo("[schedule] === 定时备份完成 ===").empty()) << d->output();
  EXPECT_THAT(d->takeLines(1),
              ElementsAre(StartsWith("[daemon] 下次执行时间: 2026-01-02 02:00:00")));
  EXPECT_THAT(server_.keys(), ::testing::Contains("backup/backup-20260101-020000.tar.zst"));
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
  stopWith(*d, SIGTERM);
}

// The COS client is made once at start-up: a new key in the file is
// reloaded, but the run still signs with the key the daemon started with.
TEST_F(DaemonCosTest, NewSecretKeyTakesEffectOnlyAfterARestart) {
  writeConfig(configText(true, 2, 0, "", serverCredentials()));
  auto d = start("2026-01-01 01:59:57", serverEnv());
  ASSERT_EQ(d->takeLines(6).size(), 6u) << d->output();
  Credentials wrong = serverCredentials();
  wrong.SecretKey = "a-key-the-server-does-not-know";
  rewriteInPlace(configPath(), configText(true, 2, 0, "", wrong));
  EXPECT_THAT(d->takeLines(3),
              ElementsAre("[daemon] 检测到配置文件变化，正在重载...", "[daemon] 配置重载成功",
                          "[daemon] 定时任务配置更新: 每天 02:00"));
  ASSERT_FALSE(d->skipTo("[schedule] === 定时备份完成 ===").empty()) << d->output();
  EXPECT_THAT(d->takeLines(1),
              ElementsAre(StartsWith("[daemon] 下次执行时间: 2026-01-02 02:00:00")));
  EXPECT_THAT(server_.keys(), ::testing::Contains("backup/backup-20260101-020000.tar.zst"));
  stopWith(*d, SIGTERM);
}

// A wall clock the test moves while the daemon runs, its monotonic clock
// left alone: what a Mac that sleeps looks like to the daemon. libfaketime
// reads the offset from a file at every reading of the clock. The daemon
// reads the wall clock every 200 ms instead of every minute
// (OSTREL_TEST_CLOCK_CHECK_MS, for these tests only).
class MovableClock {
 public:
  MovableClock(std::string path, const std::string& start) : path_(std::move(path)) { set(start); }
  // From now on the clock reads `civil` ("YYYY-MM-DD HH:MM:SS" in kZone) and
  // runs on from there. The offset is whole seconds and libfaketime's
  // reading of it is not exact to the second: tests leave a second or two.
  void set(const std::string& civil) {
    absl::TimeZone zone;
    absl::CivilSecond at;
    ASSERT_TRUE(absl::LoadTimeZone(kZone, &zone));
    std::string iso = civil;
    iso[10] = 'T';
    ASSERT_TRUE(absl::ParseCivilTime(iso, &at));
    offset_ = absl::Floor(absl::FromCivil(at, zone) - absl::Now() + absl::Milliseconds(500),
                          absl::Seconds(1));
    write();
  }
  std::map<std::string, std::string> env() const {
    return {{"FAKETIME", ""},
            {"FAKETIME_TIMESTAMP_FILE", path_},
            {"FAKETIME_NO_CACHE", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"OSTREL_TEST_CLOCK_CHECK_MS", "200"}};
  }

 private:
  // Replaced whole, so that no reading sees half a line.
  void write() {
    writeTextFile(path_ + ".new", absl::StrFormat("%+d\n", absl::ToInt64Seconds(offset_)));
    ASSERT_EQ(::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  }

  std::string path_;
  absl::Duration offset_;
};

class DaemonSleepTest : public DaemonCosTest {
 protected:
  std::unique_ptr<DaemonProcess> startWithClock(MovableClock& clock) {
    auto env = serverEnv();
    env.merge(clock.env());
    return start("unused", env);
  }
  int countLines(DaemonProcess& d, const std::string& text) {
    const std::string out = d.output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string clockFile() { return scratch_ / "clock"; }

  TempDir scratch_;
};

// The machine sleeps through the run time (01:00 to 08:00, or three days):
// the run starts on waking, once, with the late line; the next run is the
// next 02:00 after waking.
TEST_F(DaemonSleepTest, RunMissedDuringSleepStartsOnWaking) {
  struct Case {
    std::string wake;
    std::string late;
    std::string archiveDay;
    std::string next;
  } cases[] = {
      {"2026-01-01 08:00:02", "延迟 6小时0分钟", "20260101-08", "2026-01-02 02:00:00"},
      {"2026-01-04 08:00:02", "延迟 3天6小时0分钟", "20260104-08", "2026-01-05 02:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    // Days without a successful backup would also raise the alarm here; this
    // test is about the late start alone.
    writeConfig(configText(true, 2, 0, "", serverCredentials()) +
                "[notify]\nalert_after_hours = 0\n");
    MovableClock clock(clockFile(), "2026-01-01 01:00:00");
    auto d = startWithClock(clock);
    auto lines = d->takeLines(6);
    ASSERT_EQ(lines.size(), 6u) << d->output();
    EXPECT_THAT(lines[5], StartsWith("[daemon] 下次执行时间: 2026-01-01 02:00:00"));
    const auto keysBefore = server_.keys();
    clock.set(c.wake);
    lines = d->takeLines(3, 30000);
    ASSERT_EQ(lines.size(), 3u) << d->output();
    EXPECT_EQ(lines[0],
              "[schedule] 错过计划时间 2026-01-01 02:00:00（设备休眠），现在开始备份，" + c.late);
    EXPECT_THAT(lines, ElementsAre(_, "[daemon] 开始执行定时备份...",
                                   "[schedule] === 开始执行定时备份 ==="));
    ASSERT_FALSE(d->skipTo("[schedule] === 定时备份完成 ===").empty()) << d->output();
    EXPECT_THAT(d->takeLines(1), ElementsAre(StartsWith("[daemon] 下次执行时间: " + c.next)));
    // Another second of clock readings starts nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stopWith(*d, SIGTERM);
    EXPECT_EQ(countLines(*d, "开始执行定时备份..."), 1) << d->output();
    auto keys = server_.keys();
    ASSERT_EQ(keys.size(), keysBefore.size() + 1) << d->output();
    std::erase_if(keys,
                  [&](const std::string& k) { return std::ranges::count(keysBefore, k) > 0; });
    EXPECT_THAT(keys, ElementsAre(StartsWith("backup/backup-" + c.archiveDay)));
  }
}

// After the day's run the clock is set back two hours, and runs past 02:00
// again: no second run that day. Then forward to the next day's 02:00: its
// run, on time.
TEST_F(DaemonSleepTest, ClockSetBackAfterARunGivesNoSecondRun) {
  writeConfig(configText(true, 2, 0, "", serverCredentials()));
  MovableClock clock(clockFile(), "2026-01-01 01:59:58");
  auto d = startWithClock(clock);
  EXPECT_THAT(d->skipTo("[daemon] 开始执行定时备份..."), StartsWith("[2026-01-01 02:00:0"))
      << d->output();
  EXPECT_THAT(d->skipTo("[daemon] 下次执行时间: "), HasSubstr("2026-01-02 02:00:00"))
      << d->output();
  // Back to midnight, then to just before 02:00, which the clock passes
  // again.
  clock.set("2026-01-01 00:00:05");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  clock.set("2026-01-01 01:59:59");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(countLines(*d, "开始执行定时备份..."), 1) << d->output();
  // Tomorrow's run, on time and without the late line.
  clock.set("2026-01-02 01:59:58");
  const std::string second = d->skipTo("[daemon] 开始执行定时备份...", 30000);
  EXPECT_THAT(second, StartsWith("[2026-01-02 02:00:0")) << d->output();
  EXPECT_THAT(d->output(), Not(HasSubstr("错过计划时间"))) << d->output();
  ASSERT_FALSE(d->skipTo("[schedule] === 定时备份完成 ===").empty()) << d->output();
  EXPECT_THAT(d->takeLines(1),
              ElementsAre(StartsWith("[daemon] 下次执行时间: 2026-01-03 02:00:00")));
  stopWith(*d, SIGTERM);
}

}  // namespace
}  // namespace ostrel
