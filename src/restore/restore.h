#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"
#include "absl/time/time.h"
#include "crypto/age_header.h"
#include "restore/backup_list.h"
#include "restore/entry_rules.h"
#include "restore/path_selection.h"
#include "restore/restore_target.h"

namespace ostrel {

// What a verify or a restore went through.
struct StreamSummary {
  int64_t Entries = 0;       // archive entries (files, directories, links)
  int64_t ContentBytes = 0;  // bytes of file content
  int64_t ObjectBytes = 0;   // bytes downloaded: the object's size
  int64_t FilesWritten = 0;  // a restore's regular files written
  int64_t BytesWritten = 0;  // and their bytes
};

// One entry of a backup as its contents are listed.
struct BackupEntry {
  ArchivedEntry::Kind Kind = ArchivedEntry::Kind::File;
  std::string Path;  // inside the restored directory ("a/b")
  int64_t Size = 0;  // regular files: bytes of content
  absl::Time ModTime;
};

// Streams the backup from COS and proves that it restores, writing nothing
// to disk: every byte arrives and its CRC-64 equals the object's, the
// Zstandard frame decodes to its end, the tar stream reads to its end, and
// every entry is one a restore would write, beside the entries before it
// (see ArchiveTree); nothing follows the frame or the tar end marker. Named
// pipes are logged as a restore would make them, device nodes as passed
// over. Memory stays bounded but for one name per entry: the download feeds
// the decoder and the reader as it arrives. An encrypted backup needs
// `keys`: it is decrypted between the download and the decoder, every chunk
// and the header authenticated (without keys it fails with an error of kind
// ErrorKind::NoMatchingKey before any download). `cancel` ends the stream at
// once (the download and the reading of the archive), with an error of kind
// Cancelled; so it does for the two below.
Result<StreamSummary> verifyBackup(const CosClient& client, const StoredBackup& backup,
                                   const AgeKeys* keys = nullptr, const CancelToken& cancel = {});

// What can be checked of an encrypted backup without its key: every byte
// arrives and its CRC-64 equals the object's, the age header has its form,
// and the payload has a length an age file can have. Nothing is decrypted:
// the content is not checked.
Result<StreamSummary> checkEncryptedBackup(const CosClient& client, const StoredBackup& backup,
                                           const CancelToken& cancel = {});

// The same stream as verifyBackup, extracted into a hidden sibling of the
// target that is renamed into place only after every check held; on any
// failure (a cancelled restore included) the partial tree is removed and the
// target is left as it was.
// Named pipes are made ("已创建命名管道: %s"), device nodes passed over
// ("跳过设备文件: %s"), runs of zeros written as holes. A seekable backup
// whose end (its index and seek table) is cut off, garbled or disagrees with
// the data frames, each of which held its own checksum, is still restored,
// with the warning "备份末尾的索引或查找表已损坏（数据帧均已校验），恢复继续: %s"
// (a listing: "…，列出继续: %s"); a verify fails on it.
//
// With a `selection` only the entries it chooses are written, with the
// directories above them (their modes and times as stored); the whole object
// is still read and checked, but for a seekable backup: then only its end
// (the index) and the data frames that hold the chosen entries are fetched,
// each frame checked against the seek table (see restorePartFromIndex). When a pattern of it chose nothing, the restore
// fails with "备份中没有与这些路径匹配的条目: %s" naming each such pattern, and
// nothing is written.
Result<StreamSummary> restoreBackup(const CosClient& client, const StoredBackup& backup,
                                    const RestoreTarget& target, const AgeKeys* keys = nullptr,
                                    const CancelToken& cancel = {},
                                    PathSelection* selection = nullptr);

// The verify's stream, handing every entry but the top directory to
// `onEntry` in the archive's order; an encrypted backup needs its `keys`.
// A seekable backup's entries come from its index, at its end, alone.
Result<StreamSummary> readBackupContents(const CosClient& client, const StoredBackup& backup,
                                         const std::function<void(const BackupEntry&)>& onEntry,
                                         const AgeKeys* keys = nullptr,
                                         const CancelToken& cancel = {});

// The word a listing shows for an entry's kind: "file", "dir", "symlink",
// "fifo", "device", "other".
const char* entryKindWord(ArchivedEntry::Kind kind);

}  // namespace ostrel
