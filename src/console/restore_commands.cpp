#include "console/restore_commands.h"

#include <optional>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/backup_screen.h"
#include "console/identity_prompt.h"
#include "console/terminal.h"
#include "core/cancel.h"
#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "notify/damaged_keys.h"
#include "notify/run_record.h"
#include "restore/backup_list.h"
#include "restore/restore.h"
#include "run/backup_run.h"
#include "run/disk_space.h"

namespace ostrel {
namespace {

std::optional<ConfigWithClient> loadForCommand() {
  auto loaded = loadConfigWithClient();
  if (!loaded) {
    showError(loaded.error(), "加载配置失败", {"检查配置文件是否存在和格式是否正确"});
    return std::nullopt;
  }
  return std::move(*loaded);
}

bool nameUsable(const std::string& name) {
  if (name == kLatestBackup || isBackupName(name)) return true;
  printLog("error", absl::StrFormat("不是备份名称: %s（备份名称形如 "
                                    "backup-YYYYMMDD-HHMMSS.tar.zst，或用 latest 表示最新的备份）",
                                    name));
  return false;
}

// What a verify or restore logs when a stop signal cancels it, at once and
// last; the status it then ends with.
constexpr const char* kCancellingText = "正在取消恢复...";
constexpr const char* kCancelledText = "恢复已取消";

int cancelledStatus() {
  printLog("warn", kCancelledText);
  return kInterruptedStatus;
}

// The backups under `prefix`, those an upload left damaged marked; `cancel`
// ends the listing.
Result<std::vector<StoredBackup>> listMarkedBackups(const ConfigWithClient& loaded,
                                                    const CancelToken& cancel = {}) {
  auto backups = OSTREL_TRY(listBackups(*loaded.client, loaded.cfg.Cos.Prefix, cancel));
  auto damaged = readDamagedKeys();
  if (!damaged) {
    // Without the list every backup looks whole, as before any was noted.
    printLog("warn", damaged.error().message());
  } else {
    markDamaged(backups, *damaged);
  }
  return backups;
}

// The backup called `name` under the configured prefix, or nothing after
// logging why not (nothing at all when `cancel` ended the listing).
std::optional<StoredBackup> findBackup(const ConfigWithClient& loaded, const std::string& name,
                                       const CancelToken& cancel) {
  auto backups = listMarkedBackups(loaded, cancel);
  if (!backups && cancel.cancelled()) return std::nullopt;
  if (!backups) {
    printLog("error", backups.error().message());
    return std::nullopt;
  }
  auto backup = selectBackup(*backups, name, loaded.cfg.Cos.Prefix);
  if (!backup) {
    printLog("error", backup.error().message());
    return std::nullopt;
  }
  return std::move(*backup);
}

// findBackup under a stop-signal scope of its own (Ctrl-C ends the listing);
// nothing, with `cancelled` set, when it did.
std::optional<StoredBackup> findBackupOrCancel(const ConfigWithClient& loaded,
                                               const std::string& name, bool& cancelled) {
  StopSignalScope stop(kCancellingText);
  auto backup = findBackup(loaded, name, stop.token());
  cancelled = !backup && stop.token().cancelled();
  return backup;
}

std::string sizeText(int64_t size) { return size >= 0 ? formatSize(size) : "大小未知"; }

void printSummary(const char* level, const StreamSummary& s) {
  printLog(level, absl::StrFormat("条目 %d 个，文件内容 %s，下载 %s", s.Entries,
                                  formatSize(s.ContentBytes), formatSize(s.ObjectBytes)));
}

// The content size of the backup stored at `key`, when the record of the run
// that made it is still there.
std::optional<int64_t> recordedSourceBytes(const std::string& key) {
  for (const char* path : {kLastRunPath, kLastSuccessPath}) {
    auto record = readRunRecord(path);
    if (record && *record && (*record)->cosKey == key && (*record)->sourceBytes) {
      return (*record)->sourceBytes;
    }
  }
  return std::nullopt;
}

// A restore whose content cannot fit fails before the download, not after
// the disk has filled up. Without a record the disk has the last word.
Status checkRoomFor(const StoredBackup& backup, const RestoreTarget& target) {
  const std::optional<int64_t> needed = recordedSourceBytes(backup.Key);
  if (!needed) return ok();
  const std::optional<int64_t> available = freeDiskSpace(target.Parent);
  if (!available) return ok();
  return checkDiskSpace(*needed, *available);
}

}  // namespace

int runListCommand() {
  auto loaded = loadForCommand();
  if (!loaded) return 1;
  const std::string& prefix = loaded->cfg.Cos.Prefix;
  auto backups = listMarkedBackups(*loaded);
  if (!backups) {
    printLog("error", backups.error().message());
    return 1;
  }
  if (backups->empty()) {
    writeStdout(absl::StrFormat("COS 上没有备份（前缀 %s）\n", prefix));
    return 0;
  }
  std::string out = absl::StrFormat("COS 上的备份（前缀 %s，共 %d 个，最新的标 *）:\n", prefix,
                                    backups->size());
  for (const std::string& line : backupListLines(*backups)) out += line + "\n";
  writeStdout(out);
  return 0;
}

namespace {

// The identity of an encrypted backup, or the status to end with after
// logging why not.
std::optional<AgeKeys> identityOrStatus(const ConfigWithClient& loaded,
                                        const std::optional<std::string>& identity, int& status) {
  auto keys = loadIdentity(loaded, identity);
  if (!keys) {
    printLog("error", "❌ " + keys.error().message());
    status = 1;
    return std::nullopt;
  }
  return std::move(*keys);
}

// The words for an encrypted backup that no identity can reach from here.
void sayIdentityUnreachable() {
  printLog("error", std::string("此备份已加密，需要私钥: 请用 --identity=文件 指定身份文件（或 --identity=") +
                        kBucketIdentity + " 使用桶中的副本），或在终端中运行以输入身份文件的口令");
}

}  // namespace

int runVerifyCommand(const std::string& name, const std::optional<std::string>& identity) {
  if (!nameUsable(name)) return 2;
  auto loaded = loadForCommand();
  if (!loaded) return 1;
  bool cancelled = false;
  auto backup = findBackupOrCancel(*loaded, name, cancelled);
  if (cancelled) return cancelledStatus();
  if (!backup) return 1;
  // Without an identity an encrypted backup is checked as far as that goes.
  if (backup->Encrypted && !identity) {
    StopSignalScope stop(kCancellingText);
    printLog("verify", absl::StrFormat("开始校验备份密文: %s (%s)", backup->Key, sizeText(backup->Size)));
    auto checked = checkEncryptedBackup(*loaded->client, *backup, stop.token());
    if (!checked && stop.token().cancelled()) return cancelledStatus();
    if (!checked) {
      printLog("error", "❌ 备份校验失败: " + checked.error().message());
      return 1;
    }
    printLog("verify", "下载 " + formatSize(checked->ObjectBytes) + "，CRC-64 与 COS 记录一致");
    printLog("done", "✅ 密文完整（未解密，内容未校验）");
    return 0;
  }
  std::optional<AgeKeys> keys;
  if (backup->Encrypted) {
    int status = 0;
    keys = identityOrStatus(*loaded, identity, status);
    if (!keys) return status;
  }
  // The identity's passphrase is asked for outside the stop-signal scopes:
  // Ctrl-C at that prompt ends the program as at any other.
  StopSignalScope stop(kCancellingText);
  printLog("verify", absl::StrFormat("开始校验备份: %s (%s)", backup->Key, sizeText(backup->Size)));
  auto verified = verifyBackup(*loaded->client, *backup, keys ? &*keys : nullptr, stop.token());
  if (!verified && stop.token().cancelled()) return cancelledStatus();
  if (!verified) {
    printLog("error", "❌ 备份校验失败: " + verified.error().message());
    return 1;
  }
  printSummary("verify", *verified);
  printLog("done", "✅ 备份可以恢复");
  return 0;
}

int runRestoreCommand(const std::string& name, const std::string& dir,
                      const std::optional<std::string>& identity) {
  if (!nameUsable(name)) return 2;
  auto target = checkRestoreTarget(dir);
  if (!target) {
    printLog("error", "恢复备份失败: " + target.error().message());
    return 1;
  }
  auto loaded = loadForCommand();
  if (!loaded) return 1;
  bool cancelled = false;
  auto backup = findBackupOrCancel(*loaded, name, cancelled);
  if (cancelled) return cancelledStatus();
  if (!backup) return 1;
  if (Status room = checkRoomFor(*backup, *target); !room) {
    printLog("error", "恢复备份失败: " + room.error().message());
    return 1;
  }
  std::optional<AgeKeys> keys;
  if (backup->Encrypted) {
    if (!identityReachable(identity)) {
      sayIdentityUnreachable();
      return 2;
    }
    int status = 0;
    keys = identityOrStatus(*loaded, identity, status);
    if (!keys) return status;
  }
  // A cancelled restore has removed its partial directory when it returns.
  StopSignalScope stop(kCancellingText);
  printLog("restore", absl::StrFormat("开始恢复备份: %s (%s) → %s", backup->Key,
                                      sizeText(backup->Size), dir));
  auto restored =
      restoreBackup(*loaded->client, *backup, *target, keys ? &*keys : nullptr, stop.token());
  if (!restored && stop.token().cancelled()) return cancelledStatus();
  if (!restored) {
    printLog("error", "❌ 恢复备份失败，目标目录未改动: " + restored.error().message());
    return 1;
  }
  printSummary("restore", *restored);
  printLog("done", "✅ 备份已恢复到: " + dir);
  return 0;
}

}  // namespace ostrel
