// Option 5 of the schedule menu: one scheduled backup at once, recorded in
// the schedule history when it succeeds.
#include <memory>
#include <optional>

#include "absl/strings/str_format.h"
#include "cloud/cos_client.h"
#include "console/schedule_screens.h"
#include "console/screen.h"
#include "core/backup_lock.h"
#include "core/clock.h"
#include "core/log.h"
#include "daemon/history.h"
#include "daemon/schedule.h"
#include "run/backup_run.h"

namespace ostrel {
namespace {

class RunNowReporter final : public RunReporter {
 public:
  RunTrigger trigger() const override { return RunTrigger::RunNow; }
  void busy() override { printLog("error", kBackupBusyText); }
  void backupFailed(const RunOutcome::Failed& failed) override {
    printLog("error", "定时备份失败: " + failed.error.message());
  }
  void retentionFailed(const Error& error) override {
    printLog("warn", "清理过期备份失败: " + error.message());
  }
};

// The run once it holds the lock. False when it failed; an empty source, a
// tmp/ that could not be removed or a stop signal ends the program.
bool backUpAndRecord(const Config& cfg, BackupRun& run) {
  // A run that stops before it began removes tmp/ with its lock file as it goes.
  if (cfg.Cos.SecretID.empty() || cfg.Cos.SecretKey.empty()) {
    printLog("error", "腾讯云 COS 认证信息未配置");
    return false;
  }
  auto client = createCOSClient(cfg);
  if (!client) {
    printLog("error", "创建COS客户端失败: " + client.error().message());
    return false;
  }
  const RunOutcome outcome = run.run(cfg, *client);
  if (outcome.stopSignalled) exitProcess(kInterruptedStatus);
  if (std::optional<int> status = programEndStatus(outcome)) exitProcess(*status);
  if (!outcome.done()) return false;
  recordScheduleExecution(true, "");
  return true;
}

void runNowIn(Config& cfg) {
  if (!cfg.Backup.Schedule.Enabled) {
    writeStdout("❌ 定时任务未启用\n请先在定时任务管理中启用定时备份\n");
    return;
  }
  printLine("⚠️  即将立即执行一次定时备份");
  printLine("这与立即执行备份功能相同，但会记录为定时备份");
  if (!confirm("确认执行？[y/N]: ")) {
    printLine("取消执行");
    return;
  }
  printLine("🚀 开始执行定时备份...");
  RunNowReporter reporter;
  auto claimed = BackupRun::claim(cfg, reporter);
  if (!claimed) {
    if (std::optional<int> status = programEndStatus(claimed.error())) exitProcess(*status);
    return;
  }
  if (!backUpAndRecord(cfg, *claimed)) return;
  printLine("✅ 定时备份执行完成！");
  const NextRunTime next = calculateNextRunTime(cfg.Backup.Schedule);
  writeStdout(absl::StrFormat("📅 下次自动执行: %s\n", formatTimestamp(next.Time, next.Zone)));
}

}  // namespace

void runScheduledBackupNow() { runScreen("🚀 立即执行定时备份", runNowIn); }

}  // namespace ostrel
