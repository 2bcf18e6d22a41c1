/*
 * Holds the steps that listing, checking and restoring have in common. Two of them lean on local
 * records that may be absent: the marks for damaged backups and the check for disk space. When
 * such a record gives nothing, the work goes on without it, while a failed listing is returned as
 * an error.
 */
#include "console/restore_support.h"

#include <optional>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "notify/damaged_keys.h"
#include "notify/run_record.h"
#include "run/disk_space.h"

namespace ostrel {
namespace {

// The content size of the backup stored at `key`, when the record of the run
// that made it is still there.
std::optional<int64_t> recordedSourceBytes(const std::string& key) {
  // The last run and the last success may be different runs. A record that cannot be read, names
  // another key or has no content size is passed over.
  for (const char* path : {kLastRunPath, kLastSuccessPath}) {
    auto record = readRunRecord(path);
    if (record && *record && (*record)->cosKey == key && (*record)->sourceBytes) {
      return (*record)->sourceBytes;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<StoredBackup>> listMarkedBackups(const ConfigWithClient& loaded,
                                                    const CancelToken& cancel) {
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

// A negative size stands for one that is not known.
std::string sizeText(int64_t size) { return size >= 0 ? formatSize(size) : "大小未知"; }

Status checkRoomFor(const StoredBackup& backup, const RestoreTarget& target) {
  const std::optional<int64_t> needed = recordedSourceBytes(backup.Key);
  if (!needed) return ok();
  const std::optional<int64_t> available = freeDiskSpace(target.Parent);
  // Free space that cannot be determined does not block the restore, just as a missing record does
  // not.
  if (!available) return ok();
  return checkDiskSpace(*needed, *available);
}

std::string contentsLine(const BackupEntry& entry) {
  // With the escaping, a tab or line break in a path cannot add a field or split the line.
  return absl::StrFormat("%s\t%d\t%s\t%s", entryKindWord(entry.Kind), entry.Size,
                         formatTimestamp(entry.ModTime), escapeControlChars(entry.Path));
}

std::string restoredFilesText(const StreamSummary& summary) {
  return absl::StrFormat("✅ 已恢复 %d 个文件 (%s)", summary.FilesWritten,
                         formatSize(summary.BytesWritten));
}

}  // namespace ostrel
