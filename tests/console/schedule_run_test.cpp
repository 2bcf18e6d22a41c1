// Run now, the history screen and the daemon's reload after a menu change,
// in a real terminal against the COS test server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "schedule_fixture.h"
#include "support/cos_server.h"

namespace ostrel {
namespace {

using testing::pathExists;
using testing::PtyOptions;
using testing::PtySession;
using testing::readTextFile;
using testing::writeTextFile;

bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

class RunNow : public testing::ScheduleMenuFixture {
 protected:
  // The base set-up runs first, so the settings here are laid over what it prepared. save() comes
  // after the changes to cfg_, since the program reads the file and not this record.
  void SetUp() override {
    testing::ScheduleMenuFixture::SetUp();
    const Config server = cos().config();
    cfg_.Cos = server.Cos;
    cfg_.Backup.Schedule.Enabled = true;
    save();
    writeTextFile(source_ / "a.txt", "hello\n");
    writeTextFile(source_ / "b.bin", std::string(200000, 'b'));
  }

  // Chooses run now, answers its question and returns its screen.
  std::string runNow(PtySession& s, std::string_view answer = "y", bool asked = true) {
    // Pass asked as false where the screen goes straight to its pause: waiting for a question that
    // does not come would fail the test.
    choose(s, "5");
    // The parameter answer hides the fixture's method of that name, hence this->.
    if (asked) this->answer(s, "确认执行？[y/N]: ", answer);
    return pause(s);
  }

  // A tmp/ that a run in progress would have.
  void makeBusyTmp(pid_t owner) {
    // mkdir fails if tmp/ is already there, so call this before a run has left one. An ASSERT in a
    // helper ends the helper, not the test that called it.
    ASSERT_EQ(::mkdir((work_ / "tmp").c_str(), 0755), 0);
    writeTextFile(work_ / "tmp/backup.pid", std::to_string(owner));
    writeTextFile(work_ / "tmp/backup-20240101-020000.tar.zst", "partial archive");
  }
  void expectTmpUntouched(pid_t owner) {
    EXPECT_EQ(readTextFile(work_ / "tmp/backup.pid"), std::to_string(owner));
    EXPECT_EQ(readTextFile(work_ / "tmp/backup-20240101-020000.tar.zst"), "partial archive");
  }

  // A missing file and an empty one both read as "", so comparing with "" means that no run was
  // recorded.
  std::string history() const {
    const std::string path = work_ / "logs/schedule-history.log";
    return pathExists(path) ? readTextFile(path) : "";
  }
};

TEST_F(RunNow, SuccessStoresTheArchiveAndRecordsOneHistoryLine) {
  auto s = start();
  const std::string screen = runNow(*s);
  // The (.*\n)* part lets the backup print what it likes between its first line and the success
  // message; the text around it is fixed.
  EXPECT_TRUE(std::regex_search(
      screen,
      std::regex(
          "\f🚀 立即执行定时备份\n-{30}\n⚠️  即将立即执行一次定时备份\n"
          "这与立即执行备份功能相同，但会记录为定时备份\n确认执行？\\[y/N\\]: "
          "🚀 开始执行定时备份...\n\\[backup\\] 开始备份...\n(.*\n)*"
          "✅ 定时备份执行完成！\n📅 下次自动执行: \\d{4}-\\d\\d-\\d\\d 02:00:00\n\n按 Enter")))
      << screen;
  EXPECT_EQ(archives().size(), 1u);
  // regex_match must cover the whole file, so a second record or stray text fails as well as a
  // missing one.
  EXPECT_TRUE(
      std::regex_match(history(), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ✅ 成功\n)")))
      << history();
  EXPECT_FALSE(pathExists(work_ / "tmp"));
  // Back in the menu: the history screen shows the run.
  choose(*s, "6");
  const std::string shown = pause(*s);
  EXPECT_TRUE(std::regex_search(
      shown,
      std::regex("\f📜 定时备份执行历史\n-{30}\n📋 正在读取执行历史...\n\n📊 最近10次执行记录:\n"
                 "-{50}\n1\\. \\[[-0-9 :]+\\] ✅ 成功\n\n按 Enter")))
      << shown;
  leave(*s);
  // Checked after leaving, so that the output of the whole session is searched for the key.
  EXPECT_FALSE(contains(s->text(), cos().secretKey()));
}

TEST_F(RunNow, DisabledOrCancelledTouchesNothing) {
  ASSERT_EQ(::mkdir((work_ / "tmp").c_str(), 0755), 0);
  // This file is the witness: a finished run removes tmp/ with its content, so finding the file at
  // the end shows that no run began.
  writeTextFile(work_ / "tmp/keep", "x");
  cfg_.Backup.Schedule.Enabled = false;
  save();
  auto s = start();
  std::string screen = runNow(*s, "", false);
  EXPECT_TRUE(contains(screen, "-\n❌ 定时任务未启用\n请先在定时任务管理中启用定时备份\n\n按 Enter"))
      << screen;
  // The program is still running here. The question that now appears shows that the menu takes its
  // settings from the saved file again, not from those it started with.
  cfg_.Backup.Schedule.Enabled = true;
  save();
  // An empty answer takes the default N, and "ye" shows that the beginning of a yes is not enough.
  for (const char* no : {"n", "", "ye"}) {
    screen = runNow(*s, no);
    EXPECT_TRUE(contains(screen, "确认执行？[y/N]: 取消执行\n\n按 Enter")) << screen;
  }
  leave(*s);
  EXPECT_EQ(readTextFile(work_ / "tmp/keep"), "x");
  EXPECT_TRUE(cos().requests("PUT").empty());
  EXPECT_EQ(history(), "");
}

TEST_F(RunNow, FailuresWriteNoHistoryLineAndRemoveTmp) {
  auto s = start();
  // Missing secret key: found after tmp/ was prepared, which goes again.
  cfg_.Cos.SecretKey = "";
  save();
  std::string screen = runNow(*s);
  EXPECT_TRUE(
      contains(screen, "🚀 开始执行定时备份...\n[error] 腾讯云 COS 认证信息未配置\n\n按 Enter"))
      << screen;
  EXPECT_FALSE(pathExists(work_ / "tmp"));

  // An upload that fails three times.
  cfg_.Cos.SecretKey = cos().secretKey();
  save();
  cos().failNext("PUT", 3);
  screen = runNow(*s);
  EXPECT_TRUE(contains(screen, "[error] 定时备份失败: 上传文件到 COS 失败")) << screen;
  EXPECT_FALSE(contains(screen, "定时备份执行完成"));
  EXPECT_FALSE(pathExists(work_ / "tmp"));
  // Covers both failures above, as they share one working directory and thus one history file.
  EXPECT_EQ(history(), "");
  EXPECT_TRUE(archives().empty());

  // Back in the menu after each failure.
  leave(*s);
}

TEST_F(RunNow, FailedRetentionIsStillASuccess) {
  auto s = start();
  // After the main menu's drawing, whose connection test lists the bucket.
  cos().failListingPage(1);
  const std::string screen = runNow(*s);
  // Clearing out old archives is secondary to storing the new one: its failure gives a warning,
  // and the success message and the history line still follow.
  EXPECT_TRUE(contains(screen, "[warn] 清理过期备份失败: ")) << screen;
  EXPECT_TRUE(contains(screen, "✅ 定时备份执行完成！\n")) << screen;
  EXPECT_TRUE(contains(history(), "] ✅ 成功\n"));
  leave(*s);
}

TEST_F(RunNow, LiveLockRefusesTheRunAndStaleLockIsCleared) {
  {
    // The owner lives until the end of this block. Its end leaves the files in tmp/ but no process
    // behind the recorded id, which is the state that the second half needs.
    testing::LiveProcess owner;
    makeBusyTmp(owner.pid());
    auto s = start();
    const std::string screen = runNow(*s);
    EXPECT_TRUE(contains(
        screen, absl::StrFormat("🚀 开始执行定时备份...\n[warn] 检测到备份进程正在运行 (PID: %d)\n"
                                "[error] 已有备份正在运行 (tmp/backup.pid)，本次备份未执行，"
                                "请等它结束后再试\n\n按 Enter",
                                owner.pid())))
        << screen;
    leave(*s);
    // The refused run must not clean up on its way out, because tmp/ belongs to the other backup.
    expectTmpUntouched(owner.pid());
    EXPECT_TRUE(cos().requests("PUT").empty());
    EXPECT_EQ(history(), "");
  }
  // The owner is gone now: its lock is stale.
  auto s = start();
  const std::string screen = runNow(*s);
  EXPECT_TRUE(contains(screen, "[info] 发现残留的PID文件，清理中...\n")) << screen;
  EXPECT_TRUE(contains(screen, "✅ 定时备份执行完成！\n")) << screen;
  // The refused run sent no PUT, so this one archive comes from the second run.
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_FALSE(pathExists(work_ / "tmp"));
  leave(*s);
}

using ScheduleHistory = testing::ScheduleMenuFixture;

TEST_F(ScheduleHistory, LastTenOfTheFile) {
  auto s = start();
  choose(*s, "6");
  std::string screen = pause(*s);
  EXPECT_TRUE(contains(
      screen,
      "📋 正在读取执行历史...\n📋 暂无执行历史记录\n历史记录将在定时备份执行后自动生成\n\n按"))
      << screen;

  const std::string path = work_ / "logs/schedule-history.log";
  struct Case {
    int lines;
    std::string expected;
  };
  // The day stays within 1 to 28 for any i here: 250 % 28 + 1 is 27. Days repeat, so the closing
  // number is what tells the records apart.
  auto line = [](int i) {
    return absl::StrFormat("[2024-01-%02d 02:00:00] ✅ 成功 %d", i % 28 + 1, i);
  };
  std::string three;
  for (int i = 1; i <= 3; ++i) three += absl::StrFormat("%d. %s\n", i, line(i));
  std::string last10;
  // The screen counts from 1 in file order, oldest first: record 241 is shown as 1 and record 250
  // as 10.
  for (int i = 241; i <= 250; ++i) last10 += absl::StrFormat("%d. %s\n", i - 240, line(i));
  // Zero lines means a file that exists but is empty. It has its own text, unlike the missing file
  // checked above.
  const Case cases[] = {{0, "(暂无记录)\n"}, {3, three}, {250, last10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string content;
    for (int i = 1; i <= c.lines; ++i) content += line(i) + "\n";
    writeTextFile(path, content);
    choose(*s, "6");
    screen = pause(*s);
    EXPECT_TRUE(contains(screen, "📋 正在读取执行历史...\n\n📊 最近10次执行记录:\n" +
                                     std::string(50, '-') + "\n" + c.expected + "\n按 Enter"))
        << screen;
  }

  // An over-long line stops the reading: what came before it is shown.
  writeTextFile(path, line(1) + "\n" + std::string(70000, 'x') + "\n" + line(2) + "\n");
  choose(*s, "6");
  screen = pause(*s);
  // 70000 characters exceed the 64 KiB limit for a line. Record 1 carries 2 January, since 1 % 28
  // + 1 is 2, and the error follows it directly, so record 2 is not shown.
  EXPECT_TRUE(
      std::regex_search(screen, std::regex("-{50}\n1\\. \\[2024-01-02 02:00:00\\] ✅ 成功 "
                                           "1\n\\[error\\] 读取历史记录失败: [^\n]+\n\n按")))
      << screen;
  leave(*s);
}

using ScheduleDaemon = testing::ScheduleMenuFixture;

// A change saved by the menu reaches the running daemon, which watches the file.
TEST_F(ScheduleDaemon, RunningDaemonReloadsAChangeSavedByTheMenu) {
  PtySession daemon(
      PtyOptions{.cwd = work_.path(), .args = {"--daemon"}, .env = {{"TZ", "Asia/Shanghai"}}});
  // The daemon must have read the disabled schedule before the menu changes it. Otherwise it could
  // start with the enabled one and have no change to report.
  ASSERT_TRUE(daemon.waitFor("定时任务未启用，等待配置文件变化...")) << daemon.text();
  auto s = start();
  choose(*s, "1");
  answer(*s, "确认启用？[y/N]: ", "y");
  pause(*s);
  leave(*s);
  EXPECT_TRUE(daemon.waitFor("检测到定时任务已启用")) << daemon.text();
  EXPECT_TRUE(daemon.waitFor("下次执行时间: ")) << daemon.text();
  ::kill(daemon.pid(), SIGTERM);
  // SIGTERM is a normal end for the daemon: it exits with 0 by itself instead of being killed by
  // the signal.
  EXPECT_EQ(daemon.waitExit(), 0);
}

}  // namespace
}  // namespace ostrel
