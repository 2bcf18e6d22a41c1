#include "console/restore_commands.h"

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/backup_screen.h"
#include "console/terminal.h"
#include "core/log.h"
#include "core/options.h"
#include "core/fs.h"
#include "core/text.h"
#include "restore/backup_list.h"
#include "restore/restore.h"
#include "console/restore_support.h"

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

// The backup called `name` under the configured prefix, or nothing after
// logging why not.
std::optional<StoredBackup> findBackup(const ConfigWithClient& loaded, const std::string& name) {
  auto backups = listMarkedBackups(loaded);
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

int runVerifyCommand(const std::string& name) {
  if (!nameUsable(name)) return 2;
  auto loaded = loadForCommand();
  if (!loaded) return 1;
  auto backup = findBackup(*loaded, name);
  if (!backup) return 1;
  printLog("verify", absl::StrFormat("开始校验备份: %s (%s)", backup->Key, sizeText(backup->Size)));
  auto verified = verifyBackup(*loaded->client, *backup);
  if (!verified) {
    printLog("error", "❌ 备份校验失败: " + verified.error().message());
    return 1;
  }
  printSummary("verify", *verified);
  printLog("done", "✅ 备份可以恢复");
  return 0;
}

int runRestoreCommand(const std::string& name, const std::string& dir,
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
  auto backup = findBackup(*loaded, name);
  if (!backup) return 1;
  // A part may fit where the whole would not: then the disk has the last word.
  if (Status room = selection ? ok() : checkRoomFor(*backup, *target); !room) {
    printLog("error", "恢复备份失败: " + room.error().message());
    return 1;
  }
  printLog("restore", absl::StrFormat("开始恢复备份: %s (%s) → %s", backup->Key,
                                      sizeText(backup->Size), dir));
  auto restored =
      restoreBackup(*loaded->client, *backup, *target, selection ? &*selection : nullptr);
  if (!restored) {
    printLog("error", "❌ 恢复备份失败，目标目录未改动: " + restored.error().message());
    return 1;
  }
  printSummary("restore", *restored);
  if (selection) printLog("restore", restoredFilesText(*restored));
  printLog("done", "✅ 备份已恢复到: " + dir);
  return 0;
}

int runContentsCommand(const std::string& name) {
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
  printLog("verify", absl::StrFormat("列出备份内容: %s (%s)", backup->Key, sizeText(backup->Size)));
  std::string pending;
  auto listed = readBackupContents(*loaded->client, *backup, [&](const BackupEntry& e) {
    pending += contentsLine(e) + "\n";
    if (pending.size() >= 64 * 1024) writeStdout(std::exchange(pending, {}));
  });
  writeStdout(pending);
  if (!listed) return fail("❌ 列出备份内容失败: " + listed.error().message());
  printSummary("verify", *listed);
  return 0;
}

}  // namespace ostrel
