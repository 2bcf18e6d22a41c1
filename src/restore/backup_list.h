#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel {

// One backup stored in the bucket.
struct StoredBackup {
  std::string Key;   // the object key
  std::string Name;  // the key without the prefix: "backup-YYYYMMDD-HHMMSS.tar.zst"
  absl::Time Time;   // the time in the name (its digits read as UTC)
  int64_t Size = -1;  // bytes as listed; -1 when the listing did not say
  // An upload left it damaged (or could not check it) and failed to delete
  // it: it is no backup to restore (see markDamaged).
  bool Damaged = false;
  bool Encrypted = false;  // an age file: "….tar.zst.age"
};

// Whether `name` can name a backup: its last element has the backup form
// that the retention recognises, and the time in it can be read.
bool isBackupName(std::string_view name);

// The backups under `prefix`, newest first (the same time: by name,
// descending). Keys that are not backups are left out. Fails with
// "列举备份失败: %w" when the listing fails.
// `cancel` ends the listing at once (an error of kind Cancelled).
Result<std::vector<StoredBackup>> listBackups(const CosClient& client, const std::string& prefix,
                                              const CancelToken& cancel = {});

// Marks the backups whose keys are among `damagedKeys`.
void markDamaged(std::vector<StoredBackup>& backups, const std::vector<std::string>& damagedKeys);

// The backup called `name` (kLatestBackup: the newest that is not damaged)
// in a list from listBackups. Fails when there is none: "COS 上没有备份
// (前缀 %s)", "COS 上没有完好的备份 (前缀 %s)" or "找不到备份: %s".
Result<StoredBackup> selectBackup(const std::vector<StoredBackup>& backups,
                                  const std::string& name, const std::string& prefix);

// The backup's date and time as the list shows it: "2025-01-03 09:05:07".
std::string backupTimeText(const StoredBackup& backup);

// The lines of the list: name, date and time, size text, "🔒" on an
// encrypted backup, and "*" on the newest that is not damaged, "⚠️ 已损坏"
// on every damaged one, in aligned columns.
std::vector<std::string> backupListLines(const std::vector<StoredBackup>& backups);

}  // namespace ostrel
