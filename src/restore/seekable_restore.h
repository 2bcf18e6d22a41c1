#pragma once

#include <functional>
#include <optional>

#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"
#include "crypto/age_header.h"
#include "restore/backup_list.h"
#include "restore/path_selection.h"
#include "restore/restore.h"
#include "restore/selected_writer.h"
#include "restore/tar_stream.h"

namespace ostrel {

// A seekable backup read from its end: the index lists its entries, and a
// partial restore fetches only the frames that hold the chosen ones.
//
// Each returns nothing when the backup is not seekable (it streams as ever)
// or when its end cannot be read; then it has said so in one line
// ("备份末尾的索引无法读取，改为读取整个备份: <why>") and the caller streams
// the object instead. A failed download or a refused entry is an error.
// The index's entries are held to the restore's entry rules (checkArchivedEntry,
// ArchiveTree) all of them, as the stream would hold them.

// The entries, from the index alone, handed to `onEntry` in the archive's
// order (the top directory aside).
std::optional<Result<StreamSummary>> listFromIndex(
    const CosClient& client, const StoredBackup& backup, const AgeKeys* keys,
    const CancelToken& cancel, const std::function<void(const BackupEntry&)>& onEntry);

// The entries `selection` chooses, their tar bytes fetched frame by frame
// and read as a tar stream of their own through `write` (which hands them to
// `selected`); the directories above them come from the index. Fails with
// "备份中没有与这些路径匹配的条目: ..." before any frame is fetched when a
// pattern chooses nothing; logs "部分恢复: 已校验所取帧的校验和" once every
// frame fetched held its checks. ObjectBytes counts the bytes fetched.
using TarEntryAction = std::function<Status(TarStream&, const TarEntry&)>;
std::optional<Result<StreamSummary>> restorePartFromIndex(
    const CosClient& client, const StoredBackup& backup, const AgeKeys* keys,
    const CancelToken& cancel, PathSelection& selection, SelectedWriter& selected,
    const TarEntryAction& write);

}  // namespace ostrel
