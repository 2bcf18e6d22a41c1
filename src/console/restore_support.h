#pragma once

#include <string>
#include <vector>

#include "console/backup_screen.h"
#include "core/cancel.h"
#include "core/error.h"
#include "restore/backup_list.h"
#include "restore/restore.h"
#include "restore/restore_target.h"

namespace ostrel {

// What the command-line restore and the console's restore screen share.

// The backups under the configured prefix, those an upload left damaged
// marked (without the record of them, every backup looks whole: a warning).
// `cancel` ends the listing.
Result<std::vector<StoredBackup>> listMarkedBackups(const ConfigWithClient& loaded,
                                                    const CancelToken& cancel = {});

// A backup's listed size as text, or "大小未知".
std::string sizeText(int64_t size);

// A whole restore whose content cannot fit fails before the download, not
// after the disk has filled up: the content size comes from the record of
// the run that made the backup, when it is still there. Without a record the
// disk has the last word.
Status checkRoomFor(const StoredBackup& backup, const RestoreTarget& target);

// One entry as --contents writes it: kind, size in bytes, local modification
// time and path (its control characters escaped as in the log), separated by
// tabs.
std::string contentsLine(const BackupEntry& entry);

// "✅ 已恢复 N 个文件 (size)": the regular files a restore wrote.
std::string restoredFilesText(const StreamSummary& summary);

}  // namespace ostrel
