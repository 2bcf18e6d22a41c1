// Option 5 of the schedule menu: one scheduled backup at once, recorded in
// the schedule history when it succeeds.
#include <memory>

#include "absl/strings/str_format.h"
#include "cloud/cos_client.h"
#include "cloud/retention.h"
#include "console/schedule_screens.h"
#include "console/screen.h"
#include "core/backup_lock.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/workdir.h"
#include "daemon/history.h"
#include "daemon/schedule.h"
#include "engine/backup_job.h"

namespace ostrel {
namespace {

// A run that stops early removes tmp/, and with it its own lock file.
void abandonRun(const std::string& line) {
  printLog("error", line);
  (void)removeAll(kTmpDir);
}

// Everything after the lock is taken. False when the run failed.
bool backUpAndRecord(const Config& cfg) {
  if (cfg.Cos.SecretID.empty() || cfg.Cos.SecretKey.empty()) {
    abandonRun("腾讯云 COS 认证信息未配置");
    return false;
  }
  auto client = createCOSClient(cfg);
  if (!client) {
    abandonRun("创建COS客户端失败: " + client.error().message());
    return false;
  }
  const std::shared_ptr<CosClient>& cos = *client;
  if (auto backup = performBackup(cfg, cos, generateArchivePath()); !backup) {
    abandonRun("定时备份失败: " + backup.error().message());
    return false;
  }
  if (auto retention = deleteExpiredBackups(*cos, cfg.Cos.Bucket, cfg.Cos.Prefix, cfg.Cos.KeepDays);
      !retention) {
    printLog("warn", "清理过期备份失败: " + retention.error().message());
  }
  cleanupTempDir();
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
  // tmp/ is shared with the daemon's runs: emptying it under a live run
  // would destroy that run's archive and lock file, so a live lock refuses
  // this run before tmp/ is touched.
  auto claim = claimBackupRun();
  if (!claim) {
    abandonRun("创建PID文件失败: " + claim.error().message());
    return;
  }
  if (*claim == RunClaim::Busy) {
    printLog("error", kBackupBusyText);
    return;
  }
  if (!backUpAndRecord(cfg)) return;
  printLine("✅ 定时备份执行完成！");
  const NextRunTime next = calculateNextRunTime(cfg.Backup.Schedule);
  writeStdout(absl::StrFormat("📅 下次自动执行: %s\n", formatTimestamp(next.Time, next.Zone)));
}

}  // namespace

void runScheduledBackupNow() { runScreen("🚀 立即执行定时备份", runNowIn); }

}  // namespace ostrel
