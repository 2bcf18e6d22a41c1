#include "engine/backup_job.h"

#include "absl/strings/str_format.h"
#include "cloud/retention.h"
#include "cloud/upload.h"
#include "core/backup_lock.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/workdir.h"
#include "engine/archive.h"

namespace ostrel {

std::string generateArchivePath() {
  const std::string stamp = absl::FormatTime("%Y%m%d-%H%M%S", currentTime(), localZone());
  return joinPath(kTmpDir, absl::StrFormat("backup-%s.tar.zst", stamp));
}

Status performBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient,
                     const std::string& archivePath) {
  printLog("backup", "开始备份...");
  auto compressed = compressData(cfg.Backup.DataDir, archivePath);
  if (!compressed) {
    if (compressed.error().is(ErrorKind::EmptySource)) {
      // Nothing to back up is not a failure: the run, and the process, end here.
      printLog("skip", compressed.error().message());
      (void)removeAll(kTmpDir);
      exitProcess(0);
    }
    return std::unexpected(Error::wrap("压缩失败: %w", compressed.error()));
  }
  const std::string key = cfg.Cos.Prefix + baseName(archivePath);
  return uploadToCOS(*cosClient, archivePath, key);
}

void performOneTimeBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient) {
  // Emptying tmp/ under a live run would destroy its archive and its lock
  // file, so a run in progress (the daemon's, or another console's) refuses
  // this one before tmp/ is touched.
  auto claim = claimBackupRun();
  if (!claim) {
    printLog("error", "创建PID文件失败: " + claim.error().message());
    (void)removeAll(kTmpDir);
    exitProcess(1);
  }
  if (*claim == RunClaim::Busy) {
    printLog("error", kBackupBusyText);
    exitProcess(1);
  }
  if (auto backedUp = performBackup(cfg, cosClient, generateArchivePath()); !backedUp) {
    printLog("error", backedUp.error().message());
    (void)removeAll(kTmpDir);
    exitProcess(1);
  }
  if (auto cleaned =
          deleteExpiredBackups(*cosClient, cfg.Cos.Bucket, cfg.Cos.Prefix, cfg.Cos.KeepDays);
      !cleaned) {
    printLog("error", "清理过期备份失败: " + cleaned.error().message());
  }
  cleanupTempDir();
  printLog("done", "备份流程完成");
}

}  // namespace ostrel
