/*
 * Runs a backup through download, optional decryption, decoding and tar reading, and does
 * something with each entry. verifyBackup, restoreBackup and readBackupContents differ mainly in
 * the action they give to streamBackup; the latter two first try a seekable backup's index where
 * it applies. checkEncryptedBackup stops at the ciphertext and needs no key. A restore writes into
 * a PartialDir and commits it only after the stream, the selection and the writer have all
 * succeeded.
 */
#include "restore/restore.h"

#include <archive_entry.h>

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cloud/upload_internal.h"
#include "core/log.h"
#include "crypto/age_stream.h"
#include "restore/decrypt_thread.h"
#include "restore/disk_writer.h"
#include "restore/seekable_restore.h"
#include "restore/selected_writer.h"
#include "restore/stream_threads.h"
#include "restore/tar_stream.h"
#include "util/environment.h"

namespace ostrel {
namespace {

using EntryAction = std::function<Status(TarStream&, const TarEntry&)>;

// The decoded stream, ended once `cancel` is cancelled: a large entry stops
// between its pieces.
class CancellableSource final : public ChunkSource {
 public:
  // Keeps references only: the source and the token must outlive this object.
  CancellableSource(ChunkSource& source, const CancelToken& cancel)
      : source_(source), cancel_(cancel) {}
  Result<std::span<const char>> next() override {
    OSTREL_TRY(cancel_.check());
    return source_.next();
  }
  bool downloadFailed() const override { return source_.downloadFailed(); }

 private:
  ChunkSource& source_;
  const CancelToken& cancel_;
};

// The one stream of verify and restore: download → CRC-64 → Zstandard →
// tar, with `action` for every entry. Which failure is reported: a failure
// of the archive's bytes waits for the rest of the download, because a
// damaged object is best told by its CRC; a local failure (a write) stops
// the download at once.
Result<StreamSummary> streamBackup(const CosClient& client, const StoredBackup& backup,
                                   const EntryAction& action, const AgeKeys* keys,
                                   const CancelToken& cancel) {
  if (backup.Encrypted && keys == nullptr) {
    return std::unexpected(Error("此备份已加密，需要私钥才能解密", ErrorKind::NoMatchingKey));
  }
  const absl::Duration interval =
      upload_internal::settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));
  // The stages are declared in the order the data flows. Destruction runs backwards, so each
  // reader goes before the stage whose pipe it reads.
  DownloadThread download(client, backup.Key, interval, cancel);
  // Encrypted: download → age → Zstandard, each chunk authenticated first.
  std::optional<DecryptThread> decrypt;
  if (backup.Encrypted) decrypt.emplace(download.compressed(), *keys);
  DecodeThread decode(decrypt ? decrypt->plain() : download.compressed());
  StreamSummary summary;

  // Picks the error to report and settles the threads. `tar` is null when the archive could not
  // even be opened, which counts as a failure of its bytes.
  auto failed = [&](const TarStream* tar, Error error) -> Result<StreamSummary> {
    // Tested first, so that a cancelled run is reported as such and not by whatever error the
    // cancellation caused further down.
    if (cancel.cancelled()) {
      decode.abandon();
      return std::unexpected(cancelledError());
    }
    // The download's own error is already the best explanation, so there is nothing to wait for.
    if (decode.downloadFailed()) return std::unexpected(std::move(error));
    if (tar == nullptr || tar->archiveFailed()) {
      // Read on to the end: the download's verdict explains a damaged object.
      for (;;) {
        // Reads from `decode` and drops the data. If the download turns out to have failed, its
        // error replaces the one passed in; for example a CRC mismatch is reported in place of a
        // broken tar header.
        auto rest = decode.next();
        if (!rest) {
          if (decode.downloadFailed()) return std::unexpected(rest.error());
          break;
        }
        if (rest->empty()) break;
      }
      return std::unexpected(std::move(error));
    }
    decode.abandon();  // a local failure: stop at once
    return std::unexpected(std::move(error));
  };

  // The tar reader pulls through this wrapper, while failed() reads from `decode` directly.
  CancellableSource source(decode, cancel);
  auto tar = TarStream::open(source);
  if (!tar) return failed(nullptr, tar.error());
  for (;;) {
    auto entry = (*tar)->next();
    if (!entry) return failed(tar->get(), entry.error());
    // A null entry marks the archive's end.
    if (!*entry) break;
    // Entries can come from bytes already read, without a call to source.next(), so the token is
    // checked here too.
    if (Status going = cancel.check(); !going) return failed(tar->get(), going.error());
    if (Status done = action(**tar, **entry); !done) return failed(tar->get(), done.error());
    // Counted only after the action succeeded.
    ++summary.Entries;
    summary.ContentBytes += (*entry)->size;
  }
  // The last entry is not the end of the stream: the rest has to be read before finish() is asked
  // for the verdict on the whole object.
  if (Status drained = (*tar)->drain(); !drained) return failed(tar->get(), drained.error());
  Result<DownloadReceipt> receipt = download.finish();
  // Without a good receipt no summary is returned, even if every entry was read without error.
  if (!receipt) return std::unexpected(receipt.error());
  // A seekable archive's index must describe what was read.
  if (std::optional<ArchiveIndex> index = decode.takeIndex()) {
    OSTREL_TRY((*tar)->checkIndex(*index));
  }
  summary.ObjectBytes = receipt->size;
  return summary;
}

Error unmatchedError(const std::vector<std::string>& patterns) {
  return Error("备份中没有与这些路径匹配的条目: " + absl::StrJoin(patterns, ", "));
}

}  // namespace

Result<StreamSummary> verifyBackup(const CosClient& client, const StoredBackup& backup,
                                   const AgeKeys* keys, const CancelToken& cancel) {
  // Logs what a restore would do with special entries, then reads the content and drops it, so
  // that a fault inside an entry ends the verify.
  auto read = [](TarStream& tar, const TarEntry& entry) -> Status {
    if (entry.kind == ArchivedEntry::Kind::Fifo) {
      printLog("verify", "恢复时将创建命名管道: " + entry.path);
    } else if (entry.kind == ArchivedEntry::Kind::Device) {
      printLog("warn", "恢复时将跳过设备文件: " + entry.path);
    }
    return tar.readData([](std::span<const char>, int64_t) { return ok(); });
  };
  return streamBackup(client, backup, read, keys, cancel);
}

Result<StreamSummary> checkEncryptedBackup(const CosClient& client, const StoredBackup& backup,
                                           const CancelToken& cancel) {
  const absl::Duration interval =
      upload_internal::settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));
  DownloadThread download(client, backup.Key, interval, cancel);
  // This decryptor takes the ciphertext without keys and looks only at its form.
  auto check = AgeDecryptor::createCheckOnly();
  // The first format fault is kept and not returned at once, because the download's verdict takes
  // precedence over it.
  std::optional<Error> fault;
  for (;;) {
    auto piece = download.compressed().pop();
    if (!piece) break;  // the download's verdict comes from finish()
    // End of the stream. close() judges what only the full length can show, and is skipped when a
    // fault is already known.
    if (!*piece) {
      if (!fault) {
        if (Status closed = check->close(); !closed) fault = closed.error();
      }
      break;
    }
    // After a fault the pieces are still taken from the pipe, so the download can run to its end
    // and check its CRC.
    if (!fault) {
      if (Status written = check->write(**piece); !written) fault = written.error();
    }
  }
  Result<DownloadReceipt> receipt = download.finish();
  // The order sets the precedence: cancellation, then the download's failure, then the format
  // fault.
  if (cancel.cancelled()) return std::unexpected(cancelledError());
  if (!receipt) return std::unexpected(receipt.error());
  if (fault) return std::unexpected(Error::wrap("密文校验失败: %w", *fault));
  // Entries and ContentBytes stay 0, since nothing was decrypted to count them.
  StreamSummary summary;
  summary.ObjectBytes = receipt->size;
  return summary;
}

Result<StreamSummary> restoreBackup(const CosClient& client, const StoredBackup& backup,
                                    const RestoreTarget& target, const AgeKeys* keys,
                                    const CancelToken& cancel, PathSelection* selection) {
  // Tested here as well as in streamBackup, so that a missing key fails before a temporary
  // directory is made.
  if (backup.Encrypted && keys == nullptr) {
    return std::unexpected(Error("此备份已加密，需要私钥才能解密", ErrorKind::NoMatchingKey));
  }
  // Every early return below removes the partial tree through this object's destructor. It is
  // declared before the writer, so the writer is destroyed first.
  PartialDir partial = OSTREL_TRY(PartialDir::create(target));
  auto disk = DiskWriter::create(partial.path());
  if (!disk) return std::unexpected(disk.error());
  std::optional<SelectedWriter> selected;
  if (selection != nullptr) selected.emplace(**disk, *selection);
  int64_t files = 0, bytes = 0;
  // Used by both the index path and the full stream, so the counts and log lines come out the same
  // way.
  auto write = [&](TarStream& tar, const TarEntry& entry) -> Status {
    // A device node is not safe to make from a backup.
    if (entry.kind == ArchivedEntry::Kind::Device) {
      // A full restore warns about every device node, a partial one only about chosen ones.
      // Calling selects() also marks the pattern as matched, so a path that names just a device is
      // not reported as missing.
      if (!selected || selection->selects(entry.path, false)) {
        printLog("warn", "跳过设备文件: " + entry.path);
      }
      return ok();
    }
    if (selected) {
      // False means that the entry was not written, so it is neither logged nor counted.
      if (!OSTREL_TRY(selected->write(tar, entry))) return ok();
    } else if (Status written = (*disk)->write(tar, entry); !written) {
      return written;
    }
    if (entry.kind == ArchivedEntry::Kind::Fifo) {
      printLog("restore", "已创建命名管道: " + entry.path);
    } else if (entry.kind == ArchivedEntry::Kind::File) {
      ++files;
      bytes += entry.size;
    }
    return ok();
  };
  // A seekable backup gives a part from the frames that hold it.
  std::optional<Result<StreamSummary>> fromIndex;
  if (selected) {
    // An empty result leaves the work to streamBackup below. One that holds an error is final:
    // there is no second try with the full stream.
    fromIndex = restorePartFromIndex(client, backup, keys, cancel, *selection, *selected, write);
  }
  StreamSummary summary = OSTREL_TRY(
      fromIndex ? std::move(*fromIndex) : streamBackup(client, backup, write, keys, cancel));
  // Must come before commit(): one pattern without a hit fails the whole restore, even if others
  // chose entries.
  if (selection != nullptr) {
    if (auto missing = selection->unmatched(); !missing.empty()) {
      return std::unexpected(unmatchedError(missing));
    }
  }
  // The writer is finished and released while the tree still has its temporary name, so it no
  // longer writes once commit() has renamed it.
  OSTREL_TRY((*disk)->finish());
  disk->reset();
  OSTREL_TRY(partial.commit());
  // Taken from the counters in `write`, which streamBackup knows nothing of.
  summary.FilesWritten = files;
  summary.BytesWritten = bytes;
  return summary;
}

Result<StreamSummary> readBackupContents(const CosClient& client, const StoredBackup& backup,
                                         const std::function<void(const BackupEntry&)>& onEntry,
                                         const AgeKeys* keys, const CancelToken& cancel) {
  auto list = [&](TarStream& tar, const TarEntry& entry) -> Status {
    // The empty path is the restored directory itself, which has no name to list.
    if (!entry.path.empty()) {
      BackupEntry listed;
      listed.Kind = entry.kind;
      listed.Path = entry.path;
      listed.Size = entry.size;
      // The archive keeps whole seconds and nanoseconds apart; 10 s and 500000000 ns give 10.5 s
      // after the epoch.
      listed.ModTime = absl::FromUnixSeconds(archive_entry_mtime(entry.entry)) +
                       absl::Nanoseconds(archive_entry_mtime_nsec(entry.entry));
      onEntry(listed);
    }
    return tar.readData([](std::span<const char>, int64_t) { return ok(); });
  };
  // Any result from the index is returned as it is, errors included; the whole object is streamed
  // only when there is none.
  if (auto indexed = listFromIndex(client, backup, keys, cancel, onEntry)) return *indexed;
  return streamBackup(client, backup, list, keys, cancel);
}

// Returns string literals, so the pointer stays valid. Other, and any value outside the
// enumerators, ends at the last return.
const char* entryKindWord(ArchivedEntry::Kind kind) {
  switch (kind) {
    case ArchivedEntry::Kind::File:
      return "file";
    case ArchivedEntry::Kind::Directory:
      return "dir";
    case ArchivedEntry::Kind::Symlink:
      return "symlink";
    case ArchivedEntry::Kind::Fifo:
      return "fifo";
    case ArchivedEntry::Kind::Device:
      return "device";
    case ArchivedEntry::Kind::Other:
      break;
  }
  return "other";
}

}  // namespace ostrel
