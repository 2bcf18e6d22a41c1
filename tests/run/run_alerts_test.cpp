// What every run leaves behind, against the COS test server and its
// health-check endpoint: the two records after each outcome of a daemon run,
// and the pings in their order with their bodies.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/backup_lock.h"
#include "core/fs.h"
#include "core/text.h"
#include "daemon/daemon.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "notify/run_record.h"
#include "run/backup_run.h"
#include "run/run_alerts.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using testing::writeTextFile;

// Part of the webhook's path in the ping tests, and the text that TearDown searches the log for.
constexpr const char* kToken = "0f9e8d7c-secret-token";

class RunAlertsTest : public TransferCosTest {
 protected:
  void SetUp() override {
    TransferCosTest::SetUp();
    cfg_ = cos_.config();
    cfg_.Backup.DataDir = work_.path() + "/src";
    ASSERT_TRUE(makeDirs(cfg_.Backup.DataDir, 0755));
    writeTextFile(cfg_.Backup.DataDir + "/a.txt", std::string(3000, 'a'));
  }

  // Applies to each test of this fixture, including those that set no webhook. The log is read
  // before the base class cleans up.
  void TearDown() override {
    // Nothing logged names the webhook's path.
    for (const std::string& line : logged()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
    TransferCosTest::TearDown();
  }

  RunOutcome runDaemonBackup() { return runScheduledBackup(cfg_, client_); }

  // There are two layers to unwrap: whether reading worked, and whether there was a record. If
  // either fails, the test is marked as failed and an empty record is returned, so callers can go
  // on comparing.
  static RunRecord read(const char* path) {
    auto read = readRunRecord(path);
    EXPECT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read && *read) << path;
    return read && *read ? **read : RunRecord{};
  }

  // Matches the beginning of each line, so "[warn]" counts all warnings and a longer start counts
  // one kind.
  int countLogged(const std::string& start) {
    const std::vector<std::string> lines = logged();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(start);
    }));
  }

  Config cfg_;
};

TEST_F(RunAlertsTest, EveryOutcomeIsRecordedAndOnlyDoneIsTheLastSuccess) {
  // This first success is the baseline: each later case must leave the last-success record equal
  // to it.
  const RunOutcome first = runDaemonBackup();
  ASSERT_TRUE(first.done());
  const RunRecord done = read(kLastRunPath);
  EXPECT_EQ(done.outcome, "done");
  EXPECT_EQ(done.trigger, "daemon");
  EXPECT_EQ(done.archiveName, first.done()->archiveName);
  EXPECT_EQ(done.cosKey, first.done()->key);
  EXPECT_EQ(done.sourceBytes, 3000);
  EXPECT_EQ(done.archiveBytes, first.done()->archiveBytes);
  ASSERT_TRUE(first.done()->crc64);
  // The record holds the checksum as decimal text.
  EXPECT_EQ(done.crc64, std::to_string(*first.done()->crc64));
  // Compared in whole seconds, so a fraction in the outcome's time does not matter.
  EXPECT_EQ(absl::ToUnixSeconds(done.end), absl::ToUnixSeconds(first.end));
  EXPECT_EQ(read(kLastSuccessPath), done);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;
    // Has a value only for a failed run; skipped and busy runs record no stage.
    std::optional<std::string> stage;
    std::string errorStart;
  };
  // Declared outside the cases so that the process started by the busy case is still alive when
  // the run follows. Ending with the lambda, it would leave a stale lock.
  std::optional<testing::LiveProcess> owner;
  // The order matters, as the cases build on each other. The busy case comes last because its lock
  // and tmp/ stay behind. It also still has the empty source of the case before it, so its result
  // shows that the lock is decided before the source is.
  const std::vector<Case> cases = {
      {"upload refused", [&] { cos_.failNext("PUT", 3); }, "failed", "upload",
       "上传文件到 COS 失败（已重试 3 次）："},
      {"empty source",
       [&] {
         cfg_.Backup.DataDir = work_.path() + "/empty";
         ASSERT_TRUE(makeDirs(cfg_.Backup.DataDir, 0755));
       },
       "skipped", std::nullopt, "源目录"},
      {"busy",
       [&] {
         owner.emplace();
         ASSERT_TRUE(makeDirs("tmp", 0755));
         writeTextFile(kPidFilePath, std::to_string(owner->pid()));
       },
       "busy", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    (void)runDaemonBackup();
    const RunRecord last = read(kLastRunPath);
    EXPECT_EQ(last.outcome, c.outcome);
    EXPECT_EQ(last.trigger, "daemon");
    EXPECT_EQ(last.failedStage, c.stage);
    // A record without an error is read as "". The busy case's empty start matches whatever text
    // is there.
    EXPECT_TRUE(last.error.value_or("").starts_with(c.errorStart)) << last.error.value_or("");
    EXPECT_FALSE(last.archiveName);
    // Unsuccessful runs replace the last-run record but not this one.
    EXPECT_EQ(read(kLastSuccessPath), done);
    cos_.clearControls();
  }
}

TEST_F(RunAlertsTest, PingsStartThenSuccess) {
  // The trailing slash is deliberate: the pings must go to /ping/<token>/start and /ping/<token>,
  // without a doubled or leftover slash.
  cfg_.Notify.Webhook = std::string("https://") + testing::kPingHost + "/ping/" + kToken + "/";
  const RunOutcome outcome = runDaemonBackup();
  ASSERT_TRUE(outcome.done());
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].method, "GET");
  EXPECT_EQ(pings[0].path, std::string("/ping/") + kToken + "/start");
  EXPECT_EQ(pings[1].method, "POST");
  EXPECT_EQ(pings[1].path, std::string("/ping/") + kToken);
  // On success the body is one line with the archive's name and size, not the run's log.
  EXPECT_EQ(pings[1].body, "备份完成: " + outcome.done()->archiveName + " (" +
                               formatSize(outcome.done()->archiveBytes) + ")\n");
}

TEST_F(RunAlertsTest, PingsStartThenFailWithTheRunsLogLines) {
  // Without the trailing slash this time, and the paths below have the same form as with it.
  cfg_.Notify.Webhook = std::string("https://") + testing::kPingHost + "/ping/" + kToken;
  cos_.failNext("PUT", 3);
  const RunOutcome outcome = runDaemonBackup();
  ASSERT_TRUE(outcome.failed());
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].path, std::string("/ping/") + kToken + "/start");
  EXPECT_EQ(pings[1].method, "POST");
  EXPECT_EQ(pings[1].path, std::string("/ping/") + kToken + "/fail");
  // The body is the run's own log lines, as the log file has them.
  const std::string& body = pings[1].body;
  // The match begins at the bracket, leaving out what comes before it in the line.
  EXPECT_THAT(body, HasSubstr("] [schedule] === 开始执行定时备份 ===\n"));
  EXPECT_THAT(body, HasSubstr("] [backup] 开始备份...\n"));
  EXPECT_THAT(body, HasSubstr("] [error] 定时备份失败: " + outcome.failed()->error.message()));
  // The body ends with a complete line.
  EXPECT_TRUE(body.ends_with("\n"));
}

TEST_F(RunAlertsTest, ADownServerIsOneWarnLineAndTheBackupStillSucceeds) {
  // Three tries of one ping leave two pauses, 500 ms and then 1 s. The start ping and the final
  // ping together give the four pauses checked at the end.
  cfg_.Notify.Webhook = std::string("https://") + testing::kDownHost + "/ping/" + kToken;
  const RunOutcome outcome = runDaemonBackup();
  ASSERT_TRUE(outcome.done());
  EXPECT_EQ(read(kLastRunPath).outcome, "done");
  // The warning names only the scheme and host, in keeping with the check in TearDown. Two pings
  // fail, yet one line is logged.
  EXPECT_EQ(countLogged("[warn] 健康检查通知失败 (https://hc-down.test): "), 1);
  // Counts warnings of all kinds, so the run logged no other.
  EXPECT_EQ(countLogged("[warn]"), 1);
  // Both pings were tried three times, with the upload's pauses.
  EXPECT_EQ(pauses_, (std::vector<absl::Duration>{absl::Milliseconds(500), absl::Seconds(1),
                                                  absl::Milliseconds(500), absl::Seconds(1)}));
}

// However long the paths it could not read, a record lists no more of them
// than it can read back.
TEST(RunRecordOf, ListsUnreadablePathsOnlyAsFarAsTheRecordReadsBack) {
  const absl::Time t = absl::FromUnixSeconds(1767229380);
  RunOutcome::Done done;
  done.archiveName = "backup-20260101-020000.tar.zst";
  // The count is set apart from the list, so the record can keep the full number even if it lists
  // fewer paths.
  done.unreadableCount = static_cast<int64_t>(kListedUnreadable);
  // Control characters are written six bytes each.
  const std::string awkward(10000, '\x01');
  // Each entry carries about 20000 control characters, 10000 in the path and 10000 in the error,
  // which makes some 120000 bytes once written.
  for (size_t i = 0; i < kListedUnreadable; ++i) {
    // The number at the end tells the paths apart, so the check on front() below shows that the
    // list is kept from its start.
    done.unreadable.push_back({awkward + std::to_string(i), "open: " + awkward});
  }
  const RunRecord record = runRecordOf(RunOutcome{t, t, done}, RunTrigger::Daemon);
  EXPECT_EQ(record.unreadableCount, static_cast<int64_t>(kListedUnreadable));
  EXPECT_FALSE(record.unreadable.empty());
  EXPECT_EQ(record.unreadable.front().path, awkward + "0");
  // A full round trip through the text form. Equality with the record shows that it was cut to a
  // readable size before it was written, and not while being read.
  auto back = parseRunRecord(encodeRunRecord(record));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
}

}  // namespace
}  // namespace ostrel
