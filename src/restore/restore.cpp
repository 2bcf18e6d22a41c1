#include "restore/restore.h"

#include <archive_entry.h>

#include <functional>
#include <optional>
#include <utility>

#include "absl/strings/str_format.h"
#include "cloud/upload_internal.h"
#include "core/log.h"
#include "crypto/age_stream.h"
#include "restore/decrypt_thread.h"
#include "restore/disk_writer.h"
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
  DownloadThread download(client, backup.Key, interval, cancel);
  // Encrypted: download → age → Zstandard, each chunk authenticated first.
  std::optional<DecryptThread> decrypt;
  if (backup.Encrypted) decrypt.emplace(download.compressed(), *keys);
  DecodeThread decode(decrypt ? decrypt->plain() : download.compressed());
  StreamSummary summary;

  auto failed = [&](const TarStream* tar, Error error) -> Result<StreamSummary> {
    if (cancel.cancelled()) {
      decode.abandon();
      return std::unexpected(cancelledError());
    }
    if (decode.downloadFailed()) return std::unexpected(std::move(error));
    if (tar == nullptr || tar->archiveFailed()) {
      // Read on to the end: the download's verdict explains a damaged object.
      for (;;) {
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

  CancellableSource source(decode, cancel);
  auto tar = TarStream::open(source);
  if (!tar) return failed(nullptr, tar.error());
  for (;;) {
    auto entry = (*tar)->next();
    if (!entry) return failed(tar->get(), entry.error());
    if (!*entry) break;
    if (Status going = cancel.check(); !going) return failed(tar->get(), going.error());
    if (Status done = action(**tar, **entry); !done) return failed(tar->get(), done.error());
    ++summary.Entries;
    summary.ContentBytes += (*entry)->size;
  }
  if (Status drained = (*tar)->drain(); !drained) return failed(tar->get(), drained.error());
  Result<DownloadReceipt> receipt = download.finish();
  if (!receipt) return std::unexpected(receipt.error());
  summary.ObjectBytes = receipt->size;
  return summary;
}

}  // namespace

Result<StreamSummary> verifyBackup(const CosClient& client, const StoredBackup& backup,
                                   const AgeKeys* keys, const CancelToken& cancel) {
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
  auto check = AgeDecryptor::createCheckOnly();
  std::optional<Error> fault;
  for (;;) {
    auto piece = download.compressed().pop();
    if (!piece) break;  // the download's verdict comes from finish()
    if (!*piece) {
      if (!fault) {
        if (Status closed = check->close(); !closed) fault = closed.error();
      }
      break;
    }
    if (!fault) {
      if (Status written = check->write(**piece); !written) fault = written.error();
    }
  }
  Result<DownloadReceipt> receipt = download.finish();
  if (cancel.cancelled()) return std::unexpected(cancelledError());
  if (!receipt) return std::unexpected(receipt.error());
  if (fault) return std::unexpected(Error::wrap("密文校验失败: %w", *fault));
  StreamSummary summary;
  summary.ObjectBytes = receipt->size;
  return summary;
}

Result<StreamSummary> restoreBackup(const CosClient& client, const StoredBackup& backup,
                                    const RestoreTarget& target, const AgeKeys* keys,
                                    const CancelToken& cancel) {
  if (backup.Encrypted && keys == nullptr) {
    return std::unexpected(Error("此备份已加密，需要私钥才能解密", ErrorKind::NoMatchingKey));
  }
  PartialDir partial = OSTREL_TRY(PartialDir::create(target));
  auto disk = DiskWriter::create(partial.path());
  if (!disk) return std::unexpected(disk.error());
  auto write = [&](TarStream& tar, const TarEntry& entry) -> Status {
    // A device node is not safe to make from a backup.
    if (entry.kind == ArchivedEntry::Kind::Device) {
      printLog("warn", "跳过设备文件: " + entry.path);
      return ok();
    }
    if (Status written = (*disk)->write(tar, entry); !written) return written;
    if (entry.kind == ArchivedEntry::Kind::Fifo) {
      printLog("restore", "已创建命名管道: " + entry.path);
    }
    return ok();
  };
  StreamSummary summary = OSTREL_TRY(streamBackup(client, backup, write, keys, cancel));
  OSTREL_TRY((*disk)->finish());
  disk->reset();
  OSTREL_TRY(partial.commit());
  return summary;
}

}  // namespace ostrel
