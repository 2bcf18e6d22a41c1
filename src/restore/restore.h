#pragma once

#include <cstdint>

#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"
#include "crypto/age_header.h"
#include "restore/backup_list.h"
#include "restore/restore_target.h"

namespace ostrel {

// What a verify or a restore went through.
struct StreamSummary {
  int64_t Entries = 0;       // archive entries (files, directories, links)
  int64_t ContentBytes = 0;  // bytes of file content
  int64_t ObjectBytes = 0;   // bytes downloaded: the object's size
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
// ("跳过设备文件: %s"), runs of zeros written as holes.
Result<StreamSummary> restoreBackup(const CosClient& client, const StoredBackup& backup,
                                    const RestoreTarget& target, const AgeKeys* keys = nullptr,
                                    const CancelToken& cancel = {});

}  // namespace ostrel
