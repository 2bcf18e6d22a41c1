#include "cloud/retention.h"
#include "core/backup_lock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/workdir.h"
#include "daemon/daemon.h"
#include "engine/backup_job.h"

namespace ostrel {
namespace {

enum class Claim { Taken, Busy, Failed };

// Tests the lock file, empties tmp/ and writes this process's lock file, as
// one step between the daemons of this working directory.
Claim claimRun(Status& failure) {
  auto section = enterLockSection();
  if (!section) {
    // Without the section the step is only as safe as the lock file alone.
    printLog("warn", "锁定工作目录失败: " + section.error().message());
  }
  if (checkBackupRunning()) return Claim::Busy;
  exitIfError(prepareTempDir(), "准备临时目录失败");
  if (auto created = createPidFile(); !created) {
    printLog("error", "创建PID文件失败: " + created.error().message());
    failure = created;
    return Claim::Failed;
  }
  return Claim::Taken;
}

}  // namespace

Status runScheduledBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient) {
  Status failure = ok();
  switch (claimRun(failure)) {
    case Claim::Busy:
      printLog("warn", "定时备份跳过：已有备份进程正在运行");
      return ok();
    case Claim::Failed:
      return failure;
    case Claim::Taken:
      break;
  }
  printLog("schedule", "=== 开始执行定时备份 ===");
  if (auto backup = performBackup(cfg, cosClient, generateArchivePath()); !backup) {
    printLog("error", "定时备份失败: " + backup.error().message());
    (void)removeAll(kTmpDir);
    removePidFile();
    return backup;
  }
  if (auto retention = deleteExpiredBackups(*cosClient, cfg.Cos.Bucket, cfg.Cos.Prefix, cfg.Cos.KeepDays);
      !retention) {
    printLog("error", "清理过期备份失败: " + retention.error().message());
  }
  cleanupTempDir();
  printLog("schedule", "=== 定时备份完成 ===");
  removePidFile();
  return ok();
}

}  // namespace ostrel
