// The main menu's dashboard against the COS test server and a stand-in
// launchctl: each check's rows, the padding, and the backup path's states.
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "console_fixture.h"
#include "notify/run_history.h"
#include "notify/run_record.h"
#include "support/pattern_bytes.h"

namespace ostrel::testing {
namespace {

// The three dashboard lines of the last screen, without the header.
struct Rows {
  std::string first, second, path;
};

// Finds the first row by its fixed label and takes that line and the two after it, without their
// newlines. If the label is missing all three stay empty, so the caller's comparison fails and
// shows it.
Rows dashboardRows(const std::string& screen) {
  Rows r;
  size_t at = screen.find("  🔧 配置与COS: ");
  if (at == std::string::npos) return r;
  auto next = [&](std::string& out) {
    size_t eol = screen.find('\n', at);
    out = screen.substr(at, eol - at);
    at = eol + 1;
  };
  next(r.first);
  next(r.second);
  next(r.path);
  return r;
}

class Dashboard : public ConsoleTest {};

TEST_F(Dashboard, SuccessRowsArePaddedInBytes) {
  writeConfig(goodConfig());
  auto s = start();
  Rows r = dashboardRows(s->lastScreen());
  // 53 and 43 bytes: the second left part gets 10 spaces.
  EXPECT_EQ(r.first, "  🔧 配置与COS: ✅ 配置正常，COS连接成功 | 🔄 服务: ○ 服务已停止");
  EXPECT_EQ(r.second, "  ⏰ 定时任务: ○ 定时任务已禁用" + std::string(10, ' ') +
                          " | 🚀 开机自启: ○ 未安装开机自启");
  EXPECT_EQ(r.path, "  📁 备份路径: ✅ 备份路径就绪 (" + source_.path() + ")");
  // The connection test's own lines come before the rows.
  EXPECT_NE(withoutTimeStamps(s->lastScreen()).find("[check] COS 连接成功\n  🔧 配置与COS: "),
            std::string::npos);
  // One drawing of the menu costs exactly one GET. The count is read while the menu still waits at
  // its first prompt, before anything could draw it again.
  EXPECT_EQ(cos().requests("GET").size(), 1u);
  quit(*s);
  expectNoSecret(*s);
}

TEST_F(Dashboard, ConfigurationAndCosRows) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string text;
    bool contactsCos;
  };
  // The first five cases are settled from the configuration alone, without a request. "bad/name-1"
  // has the dash that the format check wants, so it gets as far as creating the client and fails
  // there; the wrong key is noticed only once the server has been asked.
  const Case cases[] = {
      {"no credentials", [](Config& c) { c.Cos.SecretID = ""; }, "⚠️  COS认证信息未配置",
       false},
      {"no secret key", [](Config& c) { c.Cos.SecretKey = ""; }, "⚠️  COS认证信息未配置",
       false},
      {"bucket without a dash", [](Config& c) { c.Cos.Bucket = "ostreltest"; },
       "⚠️  COS桶名称格式错误", false},
      {"empty bucket", [](Config& c) { c.Cos.Bucket = ""; }, "⚠️  COS桶名称格式错误",
       false},
      {"bucket no host may hold", [](Config& c) { c.Cos.Bucket = "bad/name-1"; },
       "⚠️  COS客户端创建失败", false},
      {"wrong key", [](Config& c) { c.Cos.SecretKey = "not-the-servers-key-0000"; },
       "⚠️  COS连接失败", true},
  };
  for (const Case& c : cases) {
    Config cfg = goodConfig();
    c.change(cfg);
    writeConfig(cfg);
    // The server is shared by all cases and its count keeps growing, so each case compares with
    // its own starting point. It has to be read before start(), which returns only after the
    // dashboard has been drawn.
    const size_t before = cos().requests("GET").size();
    auto s = start();
    // Position 0 means that the row begins with this text, and the space behind it that the
    // message ends there. Padding and the service part are not compared.
    EXPECT_EQ(dashboardRows(s->lastScreen()).first.find("  🔧 配置与COS: " + c.text + " "), 0u)
        << c.name << "\n"
        << s->lastScreen();
    EXPECT_EQ(cos().requests("GET").size() > before, c.contactsCos) << c.name;
    quit(*s);
  }
}

TEST_F(Dashboard, UnreachableCos) {
  writeConfig(goodConfig());
  // A proxy port where nothing listens.
  auto s = start({{"HTTPS_PROXY", "http://127.0.0.1:9"}});
  // Two spaces stand before the bar: the left parts have 42 and 43 bytes, so one space is padding
  // and the other belongs to the separator.
  EXPECT_EQ(
      dashboardRows(s->lastScreen()).first.find("  🔧 配置与COS: ⚠️  COS连接失败  | "),
      0u)
      << s->lastScreen();
  quit(*s);
}

TEST_F(Dashboard, MissingAndBrokenFile) {
  writeConfigText("[cos\nsecret_id = ");
  auto s = start();
  Rows r = dashboardRows(s->lastScreen());
  EXPECT_EQ(r.first.find("  🔧 配置与COS: ❌ 配置文件格式错误"), 0u) << r.first;
  EXPECT_EQ(r.second.find("  ⏰ 定时任务: ❌ 读取配置失败"), 0u) << r.second;
  EXPECT_EQ(r.path, "  📁 备份路径: ❌ 读取配置失败");

  // The file removed while the menu is up: the next drawing says so.
  ASSERT_EQ(::unlink((work_ / "config/config.toml").c_str()), 0);
  // An invalid answer makes the menu pause, and Enter then draws it again. waitForNext is needed
  // because the first prompt is already in the output and would match at once.
  s->sendLine("x");
  ASSERT_TRUE(s->waitForNext(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  r = dashboardRows(s->lastScreen());
  EXPECT_EQ(r.first, "  🔧 配置与COS: ❌ 配置文件不存在 | 🔄 服务: ○ 服务已停止");
  EXPECT_EQ(r.second, "  ⏰ 定时任务: ○ 配置文件不存在  | 🚀 开机自启: ○ 未安装开机自启");
  EXPECT_EQ(r.path, "  📁 备份路径: ○ 配置文件不存在");
  quit(*s);
}

TEST_F(Dashboard, ServiceAndScheduleRows) {
  setDaemon(4321);
  Config cfg = goodConfig();
  // With no secret key the first row is settled without contacting COS.
  cfg.Cos.SecretKey = "";
  cfg.Backup.Schedule.Enabled = true;
  cfg.Backup.Schedule.Timezone = "Mars/Olympus";
  writeConfig(cfg);
  auto s = start();
  Rows r = dashboardRows(s->lastScreen());
  EXPECT_EQ(
      r.first,
      "  🔧 配置与COS: ⚠️  COS认证信息未配置 | 🔄 服务: ✅ 服务运行中");
  // The left parts have 51 and 43 bytes, hence eight spaces. An unknown time zone does not change
  // this row: the schedule still counts as enabled.
  EXPECT_EQ(r.second, "  ⏰ 定时任务: ✅ 定时任务已启用" + std::string(8, ' ') +
                          " | 🚀 开机自启: ○ 未安装开机自启");
  // The zone that cannot be loaded is reported on every drawing.
  EXPECT_NE(s->lastScreen().find("加载时区失败"), std::string::npos) << s->lastScreen();
  quit(*s);
}

TEST_F(Dashboard, BackupPathRows) {
  ASSERT_EQ(::mkdir((source_ / "empty-dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((source_ / "only-empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((source_ / "only-empty/sub").c_str(), 0755), 0);
  // Files of zero length do not count as content, at any depth: only-empty is reported as empty
  // although it holds two files.
  writeTextFile(source_ / "only-empty/zero", "");
  writeTextFile(source_ / "only-empty/sub/zero", "");
  ASSERT_EQ(::mkdir((source_ / "closed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((source_ / "closed/inner").c_str(), 0700), 0);
  writeTextFile(source_ / "closed/inner/f", "data");
  // Done after the file is written inside. The directory "closed" itself stays readable, so the
  // failure appears only when the check descends into inner.
  ASSERT_EQ(::chmod((source_ / "closed/inner").c_str(), 0), 0);
  ASSERT_EQ(::mkdir((source_ / "ready").c_str(), 0755), 0);
  writeTextFile(source_ / "ready/one-byte", "1");

  struct Case {
    std::string dataDir;
    std::string text;
  };
  // An empty setting is reported as a missing path with nothing between the brackets. a.txt exists
  // but is no directory, which gives the unreadable text and not the missing one. For "ready" a
  // single byte is enough.
  const Case cases[] = {
      {"", "❌ 备份路径不存在 ()"},
      {source_ / "missing", "❌ 备份路径不存在 (" + (source_ / "missing") + ")"},
      {source_ / "empty-dir", "⚠️  备份路径为空 (" + (source_ / "empty-dir") + ")"},
      {source_ / "only-empty", "⚠️  备份路径为空 (" + (source_ / "only-empty") + ")"},
      {source_ / "a.txt", "⚠️  无法读取备份路径 (" + (source_ / "a.txt") + ")"},
      {source_ / "closed", "⚠️  无法读取备份路径 (" + (source_ / "closed") + ")"},
      {source_ / "ready", "✅ 备份路径就绪 (" + (source_ / "ready") + ")"},
  };
  // Root reads any directory: the program then runs as nobody, in a working
  // directory nobody may write.
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    // start() runs the first element and passes on the rest, so setpriv drops to user and group
    // 65534 and then runs the binary named last.
    command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               ostrelBinary()};
    for (const std::string& d : {work_.path(), work_ / "config", source_.path()}) {
      ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    }
  }
  for (const Case& c : cases) {
    Config cfg = goodConfig();
    cfg.Cos.SecretKey = "";
    cfg.Backup.DataDir = c.dataDir;
    writeConfig(cfg);
    // The program may run as another user than the one who wrote the file, so everyone is given
    // read access. This is repeated for each case because writeConfig has just saved the file
    // again.
    ASSERT_EQ(::chmod((work_ / "config/config.toml").c_str(), 0644), 0);
    auto s = start({}, command);
    EXPECT_EQ(dashboardRows(s->lastScreen()).path, "  📁 备份路径: " + c.text) << s->text();
    quit(*s);
  }
  ::chmod((source_ / "closed/inner").c_str(), 0755);
}

// The health line of a screen, after its label.
std::string healthLine(const std::string& screen) {
  const std::string label = "\n  🛡️ 备份状态: ";
  size_t at = screen.find(label);
  if (at == std::string::npos) return "<no health line>";
  at += label.size();
  return screen.substr(at, screen.find('\n', at) - at);
}

// Draws the main menu again: an invalid answer, its pause, Enter.
void redraw(PtySession& s) {
  s.sendLine("x");
  ASSERT_TRUE(s.waitForNext(kPause)) << s.text();
  s.sendLine("");
  ASSERT_TRUE(s.waitForNext(kMainPrompt)) << s.text();
}

RunRecord recordAt(absl::Time end, std::string outcome) {
  RunRecord r;
  r.end = end;
  r.start = end - absl::Minutes(1);
  r.trigger = "daemon";
  r.outcome = std::move(outcome);
  if (r.done()) r.archiveBytes = 4096;
  return r;
}

// The line's states from real runs of the menu's immediate backup, an aged
// success and a [notify] value that does not validate.
TEST_F(Dashboard, HealthLineSaysHowTheBackupsStand) {
  writeConfig(goodConfig());
  auto s = start();
  EXPECT_EQ(healthLine(s->lastScreen()), "○ 尚无备份记录");

  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext("备份操作完成！")) << s->text();
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt)) << s->text();
  EXPECT_TRUE(std::regex_match(healthLine(s->lastScreen()), std::regex("✅ 最近成功 \\d+秒 前")))
      << s->lastScreen();

  // A run that fails ends the program; the next start shows the failure.
  Config broken = goodConfig();
  broken.Backup.DataDir = source_ / "missing";
  writeConfig(broken);
  s->sendLine("1");
  EXPECT_EQ(s->waitExit(), 1) << s->text();
  std::optional<RunRecord> failed;
  {
    ScopedChdir in(work_.path());
    auto read = readRunRecord(kLastRunPath);
    ASSERT_TRUE(read && *read);
    failed = **read;
    ASSERT_EQ(failed->outcome, "failed");
  }
  // A run cancelled by Ctrl-C after it says nothing of how the backups
  // stand.
  writeConfig(goodConfig());
  writeTextFile(source_ / "big.bin", patternBytes(3 << 20));
  cos().stallNext("PUT", 8, 200'000);
  writeTextFile(work_ / "input", "");
  PtyOptions po{.cwd = work_.path(),
                .args = {"-c", "exec \"$0\" <input", ostrelBinary()},
                .env = cos().env(),
                .unsetEnv = CosServer::envToUnset(),
                .program = "/bin/sh"};
  po.env["PROGRESS_INTERVAL"] = "50ms";
  {
    PtySession cancelled(po);
    ASSERT_TRUE(cancelled.waitFor("[upload] 进度: ", 60)) << cancelled.text();
    ::kill(cancelled.pid(), SIGINT);
    EXPECT_EQ(cancelled.waitExit(), 130) << cancelled.text();
  }
  cos().clearControls();
  {
    ScopedChdir in(work_.path());
    auto read = readRunRecord(kLastRunPath);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->outcome, "cancelled");
  }
  s = start();
  const std::string line = healthLine(s->lastScreen());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("❌ 最近一次失败 \\(\\d+秒 前\\): (.*)")))
      << line;
  // The error's start, cut with an ellipsis: it is longer than the line's 60
  // columns.
  const std::string shown = m[1];
  ASSERT_TRUE(shown.ends_with("…")) << shown;
  EXPECT_TRUE(failed->error->starts_with(shown.substr(0, shown.size() - strlen("…")))) << shown;
  EXPECT_TRUE(failed->error->starts_with("压缩失败: 计算源目录大小失败: ")) << *failed->error;

  // The last success is older than the alarm age.
  ASSERT_EQ(::unlink((work_ / "logs/runs.jsonl").c_str()), 0);
  {
    ScopedChdir in(work_.path());
    const RunRecord aged = recordAt(absl::Now() - absl::Hours(50), "done");
    ASSERT_TRUE(writeRunRecords(aged));
    ASSERT_TRUE(appendRunHistory(aged));
  }
  writeConfig(goodConfig());
  redraw(*s);
  EXPECT_EQ(healthLine(s->lastScreen()), "⚠️  超过 48 小时没有成功的备份");

  // A [notify] value that does not validate comes first.
  Config badAlarm = goodConfig();
  badAlarm.Notify.AlertAfterHours = -1;
  writeConfig(badAlarm);
  redraw(*s);
  EXPECT_EQ(healthLine(s->lastScreen()),
            "⚠️  通知设置有误: 告警时间配置无效，应为 0 或正整数小时");
  quit(*s);
  expectNoSecret(*s);
}

// A real run under way shows as such; killed outright, as unfinished; the
// next run puts the killed one into the history as unfinished, and its own
// success decides the line.
TEST_F(Dashboard, HealthLineOfARunUnderWayAndOfOneKilled) {
  writeConfig(goodConfig());
  writeTextFile(source_ / "big.bin", patternBytes(3 << 20));
  // Every upload stops after its first bytes, until the run is killed.
  cos().stallNext("PUT", 8, 200'000);
  writeTextFile(work_ / "input", "");
  PtyOptions po{.cwd = work_.path(),
                .args = {"-c", "exec \"$0\" <input", ostrelBinary()},
                .env = cos().env(),
                .unsetEnv = CosServer::envToUnset(),
                .program = "/bin/sh"};
  po.env["PROGRESS_INTERVAL"] = "50ms";
  PtySession oneShot(po);
  ASSERT_TRUE(oneShot.waitFor("[upload] 进度: ", 60)) << oneShot.text();

  auto s = start();
  EXPECT_EQ(healthLine(s->lastScreen()), "⏳ 备份进行中");
  ::kill(oneShot.pid(), SIGKILL);
  oneShot.waitExit();
  redraw(*s);
  EXPECT_EQ(healthLine(s->lastScreen()), "⚠️  上次备份未完成");

  cos().clearControls();
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext("备份操作完成！")) << s->text();
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  EXPECT_NE(s->text().find("上次备份未完成: "), std::string::npos) << s->text();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt)) << s->text();
  EXPECT_TRUE(std::regex_match(healthLine(s->lastScreen()), std::regex("✅ 最近成功 \\d+秒 前")))
      << s->lastScreen();
  quit(*s);

  ScopedChdir in(work_.path());
  const std::vector<RunRecord> runs = readRunHistory(10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome, "unfinished");
  EXPECT_EQ(runs[0].error.value_or("").rfind("上次备份未完成: ", 0), 0u);
  EXPECT_EQ(runs[1].outcome, "done");
}

}  // namespace
}  // namespace ostrel::testing
