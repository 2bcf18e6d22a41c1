#include "console/restore_commands.h"

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/backup_screen.h"
#include "console/identity_prompt.h"
#include "console/terminal.h"
#include "core/cancel.h"
#include "core/log.h"
#include "core/options.h"
#include "core/fs.h"
#include "core/text.h"
#include "restore/backup_list.h"
#include "restore/restore.h"
#include "console/restore_support.h"
#include "run/backup_run.h"

namespace ostrel {
namespace {

// The loaded configuration and client are moved out together, and the command keeps them for as
// long as it runs.
std::optional<ConfigWithClient> loadForCommand() {
  auto loaded = loadConfigWithClient();
  if (!loaded) {
    showError(loaded.error(), "加载配置失败", {"检查配置文件是否存在和格式是否正确"});
    return std::nullopt;
  }
  return std::move(*loaded);
}

// Checks only the form of the name, or that it is kLatestBackup; whether such a backup exists is
// found out later by findBackup. Callers turn false into status 2.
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

void printSummary(const char* level, const StreamSummary& s) {
  printLog(level, absl::StrFormat("条目 %d 个，文件内容 %s，下载 %s", s.Entries,
                                  formatSize(s.ContentBytes), formatSize(s.ObjectBytes)));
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
                      const std::optional<std::string>& identity,
                      const std::vector<std::string>& paths) {
  if (!nameUsable(name)) return 2;
  std::optional<PathSelection> selection;
  if (!paths.empty()) {
    auto compiled = PathSelection::compile(paths);
    if (!compiled) {
      printLog("error", "恢复备份失败: " + compiled.error().message());
      return 2;
    }
    selection = std::move(*compiled);
  }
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
  // A part may fit where the whole would not: then the disk has the last word.
  if (Status room = selection ? ok() : checkRoomFor(*backup, *target); !room) {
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
  auto restored = restoreBackup(*loaded->client, *backup, *target, keys ? &*keys : nullptr,
                                stop.token(), selection ? &*selection : nullptr);
  if (!restored && stop.token().cancelled()) return cancelledStatus();
  if (!restored) {
    printLog("error", "❌ 恢复备份失败，目标目录未改动: " + restored.error().message());
    return 1;
  }
  printSummary("restore", *restored);
  if (selection) printLog("restore", restoredFilesText(*restored));
  printLog("done", "✅ 备份已恢复到: " + dir);
  return 0;
}

int runContentsCommand(const std::string& name, const std::optional<std::string>& identity) {
  if (!nameUsable(name)) return 2;
  // Standard output holds the entries and nothing else; a failure is also
  // told on standard error, where a script sees it.
  LogToFileOnly quiet;
  auto fail = [](const std::string& text) {
    printLog("error", text);
    (void)writeAll(STDERR_FILENO, "ostrel: " + escapeControlChars(text) + "\n");
    return 1;
  };
  auto loaded = loadConfigWithClient();
  if (!loaded) return fail("加载配置失败: " + loaded.error().message());
  auto backups = listMarkedBackups(*loaded);
  if (!backups) return fail(backups.error().message());
  auto backup = selectBackup(*backups, name, loaded->cfg.Cos.Prefix);
  if (!backup) return fail(backup.error().message());
  std::optional<AgeKeys> keys;
  if (backup->Encrypted) {
    if (!identityReachable(identity)) {
      sayIdentityUnreachable();
      return 2;
    }
    auto loadedKeys = loadIdentity(*loaded, identity);
    if (!loadedKeys) return fail("❌ " + loadedKeys.error().message());
    keys = std::move(*loadedKeys);
  }
  printLog("verify", absl::StrFormat("列出备份内容: %s (%s)", backup->Key, sizeText(backup->Size)));
  std::string pending;
  auto listed = readBackupContents(*loaded->client, *backup, [&](const BackupEntry& e) {
    pending += contentsLine(e) + "\n";
    if (pending.size() >= 64 * 1024) writeStdout(std::exchange(pending, {}));
  }, keys ? &*keys : nullptr);
  writeStdout(pending);
  if (!listed) return fail("❌ 列出备份内容失败: " + listed.error().message());
  printSummary("verify", *listed);
  return 0;
}

}  // namespace ostrel
