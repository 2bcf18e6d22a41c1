/*
 * Turns the bucket's object listing into backups sorted newest first, picks one to restore and
 * renders the list as text. The list from listBackups starts with no damage marks, so markDamaged
 * has to run before selectBackup or backupListLines for damage to count. Both of those find the
 * latest backup through newestGood, so the "*" stands on the very backup that kLatestBackup
 * selects. That search takes the first undamaged element and therefore depends on the sorted
 * order.
 */
#include "restore/backup_list.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "cloud/object_listing.h"
#include "cloud/retention.h"
#include "core/options.h"
#include "core/text.h"

namespace ostrel {

bool isBackupName(std::string_view name) {
  const std::string text(name);
  return isBackupObject(text) && parseBackupTime(text).second;
}

Result<std::vector<StoredBackup>> listBackups(const CosClient& client, const std::string& prefix,
                                              const CancelToken& cancel) {
  std::vector<StoredBackup> backups;
  Status listed = listObjectPages(
      client, prefix,
      [&](const ListObjectsResult& page) {
        for (size_t i = 0; i < page.Keys.size(); ++i) {
          const std::string& key = page.Keys[i];
          // The prefix test also makes the substr below valid, since the key is then at least as
          // long as the prefix.
          if (!key.starts_with(prefix) || key.ends_with('/')) continue;
          std::string name = key.substr(prefix.size());
          if (!isBackupName(name)) continue;
          // Sizes pairs with Keys by index; a page with fewer sizes than keys yields -1, which the
          // list shows as "-".
          const int64_t size = i < page.Sizes.size() ? page.Sizes[i] : -1;
          StoredBackup backup{key, std::move(name), parseBackupTime(key).first, size};
          backup.Encrypted = isEncryptedBackupObject(key);
          backups.push_back(std::move(backup));
        }
      },
      {.cancel = cancel});
  if (!listed) return std::unexpected(Error::wrap("列举备份失败: %w", listed.error()));
  // The name breaks ties, so the order does not depend on the listing: at one time,
  // "….tar.zst.age" comes before "….tar.zst".
  std::sort(backups.begin(), backups.end(), [](const StoredBackup& a, const StoredBackup& b) {
    if (a.Time != b.Time) return a.Time > b.Time;
    return a.Name > b.Name;
  });
  return backups;
}

void markDamaged(std::vector<StoredBackup>& backups, const std::vector<std::string>& damagedKeys) {
  for (StoredBackup& b : backups) {
    // Assigned rather than added to, so a second call with other keys clears marks that no longer
    // apply.
    b.Damaged = std::find(damagedKeys.begin(), damagedKeys.end(), b.Key) != damagedKeys.end();
  }
}

namespace {

// The newest backup that is not damaged; end() when there is none.
std::vector<StoredBackup>::const_iterator newestGood(const std::vector<StoredBackup>& backups) {
  return std::find_if(backups.begin(), backups.end(),
                      [](const StoredBackup& b) { return !b.Damaged; });
}

}  // namespace

Result<StoredBackup> selectBackup(const std::vector<StoredBackup>& backups,
                                  const std::string& name, const std::string& prefix) {
  if (backups.empty()) {
    return std::unexpected(Error(absl::StrFormat("COS 上没有备份 (前缀 %s)", prefix)));
  }
  if (name == kLatestBackup) {
    auto newest = newestGood(backups);
    if (newest == backups.end()) {
      return std::unexpected(Error(absl::StrFormat("COS 上没有完好的备份 (前缀 %s)", prefix)));
    }
    return *newest;
  }
  // A backup asked for by its exact name is returned even if damaged; the copy's Damaged flag
  // tells the caller.
  for (const StoredBackup& b : backups) {
    if (b.Name == name) return b;
  }
  return std::unexpected(Error(absl::StrFormat("找不到备份: %s%s", prefix, name)));
}

std::string backupTimeText(const StoredBackup& backup) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", backup.Time, absl::UTCTimeZone());
}

std::vector<std::string> backupListLines(const std::vector<StoredBackup>& backups) {
  // The first pass measures the widest name and size text, the second pads every line to them.
  size_t nameWidth = 0, sizeWidth = 0;
  std::vector<std::string> sizes;
  for (const StoredBackup& b : backups) {
    sizes.push_back(b.Size >= 0 ? formatSize(b.Size) : "-");
    nameWidth = std::max(nameWidth, b.Name.size());
    sizeWidth = std::max(sizeWidth, sizes.back().size());
  }
  // With every backup damaged this is end(), which no index below reaches, so no line gets the
  // "*".
  const auto newest = newestGood(backups);
  std::vector<std::string> lines;
  for (size_t i = 0; i < backups.size(); ++i) {
    std::string line = absl::StrFormat("%-*s  %s  %*s", static_cast<int>(nameWidth),
                                       backups[i].Name, backupTimeText(backups[i]),
                                       static_cast<int>(sizeWidth), sizes[i]);
    if (backups[i].Encrypted) line += "  🔒";
    if (backups[i].Damaged) {
      line += "  ⚠️ 已损坏";
    } else if (backups.begin() + static_cast<std::ptrdiff_t>(i) == newest) {
      line += "  *";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace ostrel
