#include "cloud/retention.h"
#include "core/backup_lock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/workdir.h"
#include "daemon/daemon.h"
#include "engine/backup_job.h"

namespace ostrel {

Status runScheduledBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient) {
  auto claim = claimBackupRun();
  if (!claim) {
    printLog("error", "创建PID文件失败: " + claim.error().message());
    return std::unexpected(claim.error());
  }
  if (*claim == RunClaim::Busy) {
    printLog("warn", "定时备份跳过：已有备份进程正在运行");
    return ok();
  }
  printLog("schedule", "=== 开始执行定时备份 ===");
  if (auto backup = performBackup(cfg, cosClient, generateArchivePath()); !backup) {
    printLog("error", "定时备份失败: " + backup.error().message());
    (void)removeAll(kTmpDir);
    removePidFile();
    return backup;
  }
  if (auto retention =
          deleteExpiredBackups(*cosClient, cfg.Cos.Bucket, cfg.Cos.Prefix, cfg.Cos.KeepDays);
      !retention) {
    printLog("error", "清理过期备份失败: " + retention.error().message());
  }
  cleanupTempDir();
  printLog("schedule", "=== 定时备份完成 ===");
  removePidFile();
  return ok();
}

}  // namespace ostrel
