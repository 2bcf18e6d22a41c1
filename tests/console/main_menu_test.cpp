// The main menu in a real terminal: its answers, the exit screen, the
// immediate backup and the end of input.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <functional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "console_fixture.h"
#include "core/clock.h"
#include "gmock/gmock.h"
#include "notify/current_run.h"
#include "notify/run_history.h"
#include "notify/run_record.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

// `n` days without a run on the status screen's picture.
std::string dots(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "·";
  return out;
}

// Tests that need a complete configuration write their own over this one before they start a
// console.
class MainMenu : public ConsoleTest {
 protected:
  // A configuration that needs no network for the dashboard.
  void SetUp() override {
    Config cfg = goodConfig();
    // An empty key makes the dashboard report missing credentials instead of asking COS.
    cfg.Cos.SecretKey = "";
    writeConfig(cfg);
  }
};

TEST_F(MainMenu, ExitAnswersLeaveThroughTheExitScreen) {
  // Spaces around an answer are ignored. Both cases of the single letter work, but the words are
  // accepted in lower case alone; the next test has "Exit" and "QUIT" refused.
  for (const char* answer : {"0", "7", "q", "Q", "exit", "quit", " 7 "}) {
    // Every one of these answers ends the program, so each needs a console of its own.
    auto s = start();
    s->sendLine(answer);
    ASSERT_EQ(s->waitExit(), 0) << answer;
    EXPECT_EQ(between(s->text(), kMainPrompt, ""),
              "[info] 感谢使用 Ostrel！\n"
              "[info] ⚠️  后台服务未运行\n"
              "[info] 💡 所有服务已停止，可随时重新启动\n")
        << answer;
  }
}

TEST_F(MainMenu, OtherAnswersAreInvalidAndTheMenuComesBack) {
  auto s = start();
  // One console serves all the answers, as an invalid one must not end it. "１" is the full-width
  // digit and does not count as 1; 9 and 11 lie just outside the menu.
  for (const char* answer : {"Exit", "QUIT", "11", "１", "9", "x"}) {
    s->sendLine(answer);
    ASSERT_TRUE(s->waitForNext(kPause)) << answer;
    EXPECT_EQ(between(s->text(), kMainPrompt, ""),
              "[warn] 无效选项，请重新选择\n\n" + std::string(kPause))
        << answer;
    // The warning waits at a pause. Enter must be sent before the main prompt can appear again,
    // and the next answer goes out after that.
    s->sendLine("");
    ASSERT_TRUE(s->waitForNext(kMainPrompt)) << answer;
  }
  // Enter alone leaves, without the exit screen.
  s->sendLine("");
  ASSERT_EQ(s->waitExit(), 0);
  EXPECT_EQ(between(s->text(), kMainPrompt, ""), "[info] 无法获取用户输入，退出程序\n");
}

TEST_F(MainMenu, TheScreenIsClearedAndDrawnInOrder) {
  auto s = start();
  // The logged time stamps change from run to run; without them the whole screen can be compared
  // as one string.
  const std::string screen = withoutTimeStamps(s->lastScreen());
  const std::string expected =
      "🚀 Ostrel 腾讯云 COS 备份工具 v1.0\n" + std::string(60, '=') +
      "\n📊 系统状态检测:\n"
      "  🔧 配置与COS: ⚠️  COS认证信息未配置 | 🔄 服务: ○ 服务已停止\n"
      "  ⏰ 定时任务: ○ 定时任务已禁用" +
      std::string(8, ' ') +
      " | 🚀 开机自启: ○ 未安装开机自启\n"
      "  📁 备份路径: ✅ 备份路径就绪 (" +
      source_.path() + ")\n"
      "  🛡️ 备份状态: ○ 尚无备份记录\n" + std::string(60, '=') +
      "\n请选择操作:\n  1. 🎯 立即备份\n  2. 🔧 配置管理\n  3. 📋 服务管理\n  4. 📝 日志管理\n"
      "  5. 🕐 定时任务\n  6. 📊 状态查看\n  7. ❌ 退出管理\n  8. 📦 云端备份与恢复\n" +
      kMainPrompt;
  EXPECT_EQ(screen, expected);
  // A form feed in the session's text is the sign that the screen was cleared before drawing.
  EXPECT_NE(s->text().find('\f'), std::string::npos) << "the screen was not cleared";
  quit(*s);
}

TEST_F(MainMenu, BasicStatusScreen) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  const std::string machine = u.machine;
  // The screen names the two common machines the way Go does, amd64 and arm64; other names from
  // uname are shown unchanged.
  const std::string arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  auto s = start();
  s->sendLine(" 6 ");
  ASSERT_TRUE(s->waitForNext(kPause));
  const std::string screen = s->lastScreen();
  // The program path and the compiler differ between machines, so the screen is checked at its
  // start, at the version line and at its end, leaving those values open.
  EXPECT_TRUE(screen.starts_with("📊 系统状态详情\n" + std::string(30, '-') +
                                 "\n🖥️  操作系统: linux\n⚙️  系统架构: " + arch +
                                 "\n📁 程序路径: "))
      << screen;
  EXPECT_NE(screen.find("\n🔧 程序版本: Ostrel v1.0.0\n🛠️  编译器: "),
            std::string::npos);
  EXPECT_TRUE(
      screen.ends_with("\n\n💡 使用提示:\n"
                       "  • 配置管理: 设置COS认证信息和备份路径\n"
                       "  • 服务管理: 安装开机自启和后台服务\n"
                       "  • 日志管理: 查看操作日志和故障排除\n"
                       "  • 定时任务: 配置自动备份计划\n"
                       "  • 状态检测: 主菜单顶部显示实时状态\n"
                       "💡 恢复备份: ostrel --list | --verify[=名称] | --restore[=名称] --to=目录\n"
                       "\n"
                       "🕒 最近成功备份: 无记录\n"
                       "📅 最近 30 天: " + dots(30) + "\n"
                       "📦 归档大小: 无记录\n"
                       "\n按 Enter 继续...\n"))
      << screen;
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

// With [encryption] the status screen ends with its line.
TEST_F(MainMenu, StatusScreenSaysBackupsAreEncrypted) {
  Config cfg = goodConfig();
  cfg.Cos.SecretKey = "";  // the dashboard asks COS nothing
  // One recipient, hence the count of 1 in the line expected below. That line stands between the
  // last success and the picture of the 30 days.
  cfg.Encryption.Recipients = std::vector<std::string>{
      "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj"};
  writeConfig(cfg);
  auto s = start();
  s->sendLine("6");
  ASSERT_TRUE(s->waitForNext(kPause));
  EXPECT_TRUE(s->lastScreen().ends_with("🕒 最近成功备份: 无记录\n🔒 加密: 已启用 (1 个公钥)\n"
                                        "📅 最近 30 天: " + dots(30) + "\n📦 归档大小: 无记录\n"
                                        "\n按 Enter 继续...\n"))
      << s->lastScreen();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

// The records of the last runs: when and how big the last success was, how
// many files it could not read or stored incomplete, and the last run's
// failure.
TEST_F(MainMenu, StatusScreenShowsTheLastSuccessAndAFailure) {
  RunRecord done;
  // Five minutes more than 26 hours keep the shown age at "1天2小时" while the test runs, since
  // minutes are dropped from it.
  done.end = absl::Now() - absl::Hours(26) - absl::Minutes(5);
  done.start = done.end - absl::Minutes(1);
  done.trigger = "daemon";
  done.outcome = "done";
  // Shown in decimal megabytes with one digit: 1,234,567 bytes become 1.2 MB.
  done.archiveBytes = 1234567;
  done.unreadableCount = 3;
  done.incompleteCount = 2;
  RunRecord failed;
  failed.end = absl::Now() - absl::Minutes(10);
  failed.start = failed.end - absl::Minutes(1);
  failed.trigger = "daemon";
  failed.outcome = "failed";
  failed.failedStage = "upload";
  failed.error = "上传文件到 COS 失败（已重试 3 次）：COS 返回 403 AccessDenied";
  {
    // The records are written relative to the working directory, so the test steps into the
    // console's own one and back out again before starting it.
    ScopedChdir in(work_.path());
    ASSERT_TRUE(writeRunRecords(done));
    // Written after the success and with a later end: the failure must add its own line without
    // replacing the last success.
    ASSERT_TRUE(writeRunRecords(failed));
  }
  auto s = start();
  s->sendLine("6");
  ASSERT_TRUE(s->waitForNext(kPause));
  const absl::TimeZone shanghai = absl::FixedTimeZone(8 * 3600);
  EXPECT_NE(s->lastScreen().find(
      "💡 恢复备份: ostrel --list | --verify[=名称] | --restore[=名称] --to=目录\n\n"
      "🕒 最近成功备份: " + formatTimestamp(done.end, shanghai) +
      " (1天2小时 前), 1.2 MB (3 个无法读取) (2 个内容不完整)\n"
      "⚠️  最近一次备份失败: " + formatTimestamp(failed.end, shanghai) + " " + *failed.error +
      "\n📅 最近 30 天: "), std::string::npos)
      << s->lastScreen();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

// The picture of the last 30 days from a history of successes, failures,
// runs that count as neither, and days without a run.
TEST_F(MainMenu, StatusScreenDrawsTheLastThirtyDays) {
  const absl::TimeZone shanghai = absl::FixedTimeZone(8 * 3600);  // the programs' TZ
  const absl::CivilDay today = absl::ToCivilDay(absl::Now(), shanghai);
  // Runs start in the first seconds of their day, so today's are past.
  auto run = [&](int daysAgo, int second, std::string outcome, int64_t megabytes = 0) {
    RunRecord r;
    r.start = absl::FromCivil(absl::CivilSecond(today - daysAgo) + second, shanghai);
    r.end = r.start;
    r.trigger = "daemon";
    r.outcome = std::move(outcome);
    // A size is set for successful runs alone, in units of 1,000,000 bytes, so that 4 is shown as
    // 4.0 MB.
    if (r.done()) r.archiveBytes = megabytes * 1000 * 1000;
    return r;
  };
  // The window is today and the 29 days before, so the 9 MB run must not stretch the scale. On day
  // 20 a success outweighs the failure before it; on day 5 the later size, 1 MB, counts and not 5
  // MB; day 12 has neither success nor failure and stays a dot.
  const std::vector<RunRecord> runs = {
      run(35, 0, "done", 9),  // before the window
      run(29, 0, "done", 2),        run(25, 0, "failed"),   run(20, 0, "failed"),
      run(20, 1, "done", 3),        run(12, 0, "cancelled"), run(12, 1, "skipped"),
      run(5, 0, "done", 5),         run(5, 1, "done", 1),   run(3, 0, "unfinished"),
      run(0, 0, "done", 4),
  };
  {
    ScopedChdir in(work_.path());
    for (const RunRecord& r : runs) ASSERT_TRUE(appendRunHistory(r));
    ASSERT_TRUE(writeRunRecords(runs.back()));
  }
  // A damaged line is passed over.
  writeTextFile(work_ / "logs/runs.jsonl", readTextFile(work_ / "logs/runs.jsonl") + "{\"x\n");

  std::string days, sizes;
  for (int d = 29; d >= 0; --d) {
    days += d == 29 || d == 20 || d == 5 || d == 0 ? "✅" : d == 25 || d == 3 ? "❌" : "·";
    // The bars run in eight steps from the smallest shown size, 1 MB, to the largest, 4 MB. 2 MB
    // lies at 1/3 of 7 steps, about 2.3, giving the third bar; 3 MB lies at about 4.7, giving the
    // sixth.
    sizes += d == 29 ? "▃" : d == 20 ? "▆" : d == 5 ? "▁" : d == 0 ? "█" : "·";
  }
  auto s = start();
  s->sendLine("6");
  ASSERT_TRUE(s->waitForNext(kPause));
  EXPECT_TRUE(s->lastScreen().ends_with(" 前), 4.0 MB\n"
                                        "📅 最近 30 天: " + days + "\n"
                                        "📦 归档大小: " + sizes + " (1.0 MB – 4.0 MB)\n"
                                        "\n按 Enter 继续...\n"))
      << s->lastScreen();
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

// A backup killed outright (SIGKILL, a power loss) never writes how it
// ended: --status, the status screen and the next run say it did not finish.
TEST_F(MainMenu, ARunKilledOutrightIsShownAsUnfinished) {
  // This test runs real backups, so it replaces the fixture's configuration with one that has a
  // secret key.
  writeConfig(goodConfig());
  writeTextFile(source_ / "a.txt", "hello\n");
  // The upload is held at the server, which keeps the backup unfinished until the signal arrives.
  cos().stallNext("PUT");
  pid_t killed = 0;
  {
    auto s = start();
    s->sendLine("1");
    // Waits until the upload has begun, so that the run is under way and has already left its note
    // on disk.
    ASSERT_TRUE(s->waitForNext("开始上传文件")) << s->text();
    killed = s->pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // SIGKILL cannot be caught, so the program gets no chance to clean up; the status is 128 + 9 =
    // 137.
    EXPECT_EQ(s->waitExit(), 128 + SIGKILL);
  }
  // The stall is for the killed run only, whether its PUT got there or not.
  cos().clearControls();
  const std::string current = readTextFile(work_ / "logs/current-run.json");
  // The backup runs inside the console's own process, so the note holds the pid of the console
  // just killed.
  EXPECT_THAT(current, ::testing::HasSubstr("\"pid\": " + std::to_string(killed) + "\n"));
  auto run = parseCurrentRun(current);
  ASSERT_TRUE(run) << current;
  const absl::TimeZone shanghai = absl::FixedTimeZone(8 * 3600);
  // The start time comes from the note itself, and the same sentence is then expected in three
  // places: --status, the status screen and the log of the next run.
  const std::string text = "上次备份未完成: " + formatTimestamp(run->start, shanghai) +
                           " 开始的备份（进程 " + std::to_string(killed) + "）没有结束";

  // The zone must be the one used for the expected text, or the printed start time would differ.
  ProcessOptions po{.cwd = work_.path(), .env = {{"TZ", "Asia/Shanghai"}}};
  const ProcessResult status = runOstrel({"--status"}, po);
  EXPECT_THAT(status.out, ::testing::HasSubstr("\"message\": \"" + text + "\"")) << status.out;

  {
    auto s = start();
    s->sendLine("6");
    ASSERT_TRUE(s->waitForNext(kPause));
    EXPECT_NE(s->lastScreen().find("🕒 最近成功备份: 无记录\n⚠️  " + text + "\n📅 最近 30 天: "),
              std::string::npos)
        << s->lastScreen();
    // Its day counts it among the runs that did not succeed.
    EXPECT_TRUE(s->lastScreen().ends_with(dots(29) + "❌\n📦 归档大小: 无记录\n\n按 Enter 继续...\n"))
        << s->lastScreen();
    s->sendLine("");
    ASSERT_TRUE(s->waitForNext(kMainPrompt));
    quit(*s);
  }

  // The next run says so before its own first line, then runs and ends as
  // it should, leaving nothing unfinished behind.
  po.stdinText = "";
  // Points the one-off run at the test's COS server, whose stall has been lifted by now.
  cos().applyTo(po);
  const ProcessResult next = runOstrel({}, po);
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_THAT(withoutTimeStamps(next.out),
              ::testing::HasSubstr("[info] 正在执行一次性备份...\n[warn] " + text + "\n"))
      << next.out;
  // A run that ends properly removes the note, and with it the report of an unfinished run in
  // --status.
  EXPECT_FALSE(pathExists(work_ / "logs/current-run.json"));
  EXPECT_THAT(runOstrel({"--status"}, po).out,
              ::testing::Not(::testing::HasSubstr("unfinished_run")));
}

TEST_F(MainMenu, ExitScreenSaysWhatGoesOnWithoutTheConsole) {
  struct Case {
    bool running;
    bool scheduled;
    std::string lines;
  };
  // The schedule's line depends on the service too: a schedule that is enabled while nothing runs
  // gives a warning, and with both off the schedule is not mentioned.
  const Case cases[] = {
      {true, true,
       "✅ 后台服务正在运行中\n⏰ 定时备份任务已启用，将自动执行\n💡 可随时重新运行程序进行管理\n"},
      {true, false,
       "✅ 后台服务正在运行中\n⚠️  "
       "定时备份任务未启用，仅服务运行中\n💡 "
       "可随时重新运行程序进行管理\n"},
      {false, true,
       "⚠️  后台服务未运行\n⚠️  定时备份任务已配置但服务未启动\n💡 "
       "请启动服务以启用定时备份功能\n"},
      {false, false,
       "⚠️  后台服务未运行\n💡 所有服务已停止，可随时重新启动\n"},
  };
  for (const Case& c : cases) {
    // The pid 4321 stands for a running service, 0 for none. It is set before the console starts
    // because the dashboard already shows it.
    setDaemon(c.running ? 4321 : 0);
    Config cfg = goodConfig();
    cfg.Cos.SecretKey = "";
    cfg.Backup.Schedule.Enabled = c.scheduled;
    writeConfig(cfg);
    auto s = start();
    EXPECT_NE(
        s->lastScreen().find(c.running ? "| 🔄 服务: ✅ 服务运行中\n" : "| 🔄 服务: ○ 服务已停止\n"),
        std::string::npos);
    s->sendLine("exit");
    ASSERT_EQ(s->waitExit(), 0);
    std::string expected = "感谢使用 Ostrel！\n" + c.lines;
    std::string got = between(s->text(), kMainPrompt, "");
    // Every line is logged at level info.
    std::string stripped;
    for (size_t i = 0; i < got.size();) {
      size_t eol = got.find('\n', i);
      std::string line = got.substr(i, eol - i);
      EXPECT_TRUE(line.starts_with("[info] ")) << line;
      // Takes off the 7 bytes of "[info] ". The smaller of the two lengths is used because substr
      // throws when its start lies beyond the end of a short line.
      stripped += line.substr(std::min<size_t>(7, line.size())) + "\n";
      i = eol + 1;
    }
    EXPECT_EQ(stripped, expected) << c.running << c.scheduled;
  }
}

TEST_F(MainMenu, ClosedInputEndsTheProgram) {
  {
    // Ctrl-D at the main menu is the empty answer, which ends the program.
    auto s = start();
    // The note about the failed read comes first, then the empty answer is handled as Enter alone
    // is at this menu.
    s->sendEof();
    ASSERT_EQ(s->waitExit(), 0);
    EXPECT_EQ(between(s->text(), kMainPrompt, ""),
              "(读取输入失败，使用默认选项)\n[info] 无法获取用户输入，退出程序\n");
  }
  {
    // A terminal that hangs up inside the configuration menu ends both
    // menus, each without repeating its warning.
    auto s = start();
    s->sendLine("2");
    ASSERT_TRUE(s->waitForNext(kConfigPrompt));
    // After the hang-up every further read fails as well. The exact text expected below shows that
    // the main menu ends without a second pair of messages.
    s->hangUp();
    ASSERT_EQ(s->waitExit(), 0);
    EXPECT_EQ(between(s->text(), kConfigPrompt, ""),
              "(读取输入失败，使用默认选项)\n[info] 无法获取用户输入，退出程序\n");
  }
  {
    // And at a pause inside a screen.
    auto s = start();
    s->sendLine("6");
    ASSERT_TRUE(s->waitForNext(kPause));
    s->hangUp();
    ASSERT_EQ(s->waitExit(), 0);
    // A pause has no default answer to fall back on, so the note about a default option is absent
    // here.
    EXPECT_EQ(between(s->text(), kPause, ""), "[info] 无法获取用户输入，退出程序\n");
  }
}

// Sets up no configuration of its own: each test writes the one it needs before starting the
// console.
class ImmediateBackup : public ConsoleTest {};

TEST_F(ImmediateBackup, StoresAnArchiveAndComesBack) {
  writeConfig(goodConfig());
  auto s = start();
  s->sendLine(" 1 ");
  ASSERT_TRUE(s->waitForNext("备份操作完成！\n", 120)) << s->text();
  ASSERT_TRUE(s->waitForNext(kPause));
  const std::string screen = s->lastScreen();
  // The progress lines between the heading and the closing message vary from run to run, so the
  // two ends are checked and the middle is left open.
  EXPECT_TRUE(screen.starts_with("🎯 立即备份\n" + std::string(30, '-') + "\n正在执行备份...\n"))
      << screen;
  EXPECT_TRUE(screen.ends_with("\n\n备份操作完成！\n\n按 Enter 继续...\n")) << screen;
  ASSERT_EQ(archives().size(), 1u);
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
  // Looks through the session after it has ended, so the dashboard, the backup's output and the
  // exit are all included.
  expectNoSecret(*s);
}

// A run in progress (the daemon's) keeps the lock: the console refuses this
// backup, pauses and comes back to the main menu, leaving the other run's
// tmp/ alone.
TEST_F(ImmediateBackup, LiveRunIsRefusedAndTheMenuComesBack) {
  writeConfig(goodConfig());
  // A real process is needed: the lock names its pid, and the refusal rests on that process being
  // alive for the whole test.
  LiveProcess owner;
  ASSERT_EQ(::mkdir((work_ / "tmp").c_str(), 0755), 0);
  writeTextFile(work_ / "tmp/backup.pid", std::to_string(owner.pid()));
  // Stands for the archive the other run is still writing. It would be lost if the refused backup
  // cleaned up tmp/ first.
  writeTextFile(work_ / "tmp/backup-20240101-020000.tar.zst", "partial archive");
  auto s = start();
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext(kPause)) << s->text();
  const std::string shown = withoutTimeStamps(s->lastScreen());
  // The whole screen is compared, so no line of a started backup can slip in between the warning
  // and the refusal.
  EXPECT_EQ(shown, "🎯 立即备份\n" + std::string(30, '-') + "\n正在执行备份...\n" +
                       "[warn] 检测到备份进程正在运行 (PID: " + std::to_string(owner.pid()) +
                       ")\n[error] 已有备份正在运行 (tmp/backup.pid)，本次备份未执行，"
                       "请等它结束后再试\n\n按 Enter 继续...\n");
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
  // The lock must still name its owner; a refused backup that removed or rewrote it would let a
  // later one start beside the running one.
  EXPECT_EQ(readTextFile(work_ / "tmp/backup.pid"), std::to_string(owner.pid()));
  EXPECT_EQ(readTextFile(work_ / "tmp/backup-20240101-020000.tar.zst"), "partial archive");
  EXPECT_TRUE(archives().empty());
}

TEST_F(ImmediateBackup, ConfigurationProblemsShowTheErrorScreen) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  // The cases fail at different stages: reading the file, checking its values, and building the
  // client. "bad/name-1" has the dash the name check wants, so it gets as far as the client, where
  // the slash is refused.
  const Case cases[] = {
      {"bucket without a dash",
       [&] {
         Config cfg = goodConfig();
         cfg.Cos.Bucket = "nodash";
         writeConfig(cfg);
       },
       "COS桶名称格式错误，应为'name-appid'格式"},
      {"no credentials",
       [&] {
         Config cfg = goodConfig();
         cfg.Cos.SecretID = "";
         writeConfig(cfg);
       },
       "腾讯云COS认证信息未配置"},
      {"broken file", [&] { writeConfigText("[cos\n"); }, "加载配置失败: "},
      {"bad host name",
       [&] {
         Config cfg = goodConfig();
         cfg.Cos.Bucket = "bad/name-1";
         writeConfig(cfg);
       },
       "创建COS客户端失败: "},
  };
  for (const Case& c : cases) {
    // The configuration is replaced before the console starts, and each case gets a new console,
    // so no case sees the settings of the one before.
    c.setup();
    auto s = start();
    s->sendLine("1");
    ASSERT_TRUE(s->waitForNext(kPause)) << c.name;
    const std::string shown = withoutTimeStamps(s->lastScreen());
    // The expected error is matched as a beginning, which leaves the details after it open. For
    // the broken file the words "加载配置失败: " appear twice, once from the screen and once from the
    // error itself.
    EXPECT_TRUE(shown.starts_with("🎯 立即备份\n" + std::string(30, '-') +
                                  "\n[error] 加载配置失败: " + c.error))
        << c.name << "\n"
        << shown;
    EXPECT_TRUE(
        shown.ends_with("\n[info] 建议解决方案:\n[info]   1. 检查配置文件是否存在和格式是否正确\n"
                        "\n按 Enter 继续...\n"))
        << c.name << "\n"
        << shown;
    s->sendLine("");
    ASSERT_TRUE(s->waitForNext(kMainPrompt)) << c.name;
    quit(*s);
  }
  EXPECT_TRUE(archives().empty());
  // Checked once after all the cases: no upload was even tried, which an empty list of archives
  // alone would not show.
  EXPECT_TRUE(cos().requests("PUT").empty());
}

}  // namespace
}  // namespace ostrel::testing
