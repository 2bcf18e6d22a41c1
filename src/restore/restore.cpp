#include "restore/restore.h"

#include <archive_entry.h>

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "absl/strings/str_format.h"
#include "cloud/upload_internal.h"
#include "core/log.h"
#include "restore/byte_pipe.h"
#include "restore/disk_writer.h"
#include "restore/object_download.h"
#include "restore/tar_stream.h"
#include "restore/zstd_pipe_reader.h"

namespace ostrel {
namespace {

// Downloaded bytes waiting for the decoder: enough to keep both sides busy,
// small beside the decoder's window.
constexpr size_t kPipeCapacity = size_t{4} << 20;

std::optional<std::string_view> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Runs the download on a thread of its own for the life of the object; the
// destructor stops it (the consumer abandons the pipe) and waits for it.
class DownloadThread {
 public:
  DownloadThread(const CosClient& client, const std::string& key, absl::Duration interval)
      : pipe_(kPipeCapacity),
        thread_([this, &client, key, interval] {
          receipt_ = downloadObject(client, key, pipe_, interval);
        }) {}
  DownloadThread(const DownloadThread&) = delete;
  DownloadThread& operator=(const DownloadThread&) = delete;
  ~DownloadThread() {
    pipe_.abandon();
    if (thread_.joinable()) thread_.join();
  }

  BytePipe& pipe() { return pipe_; }
  // Waits for the end of the download; its verdict.
  Result<DownloadReceipt> finish() {
    thread_.join();
    return receipt_;
  }
  // Stops the download (the consumer will read no more), then its verdict.
  void abandon() { pipe_.abandon(); }

 private:
  BytePipe pipe_;
  Result<DownloadReceipt> receipt_ = std::unexpected(Error("下载没有结束"));
  std::thread thread_;
};

using EntryAction = std::function<Status(TarStream&, const TarEntry&)>;

// The one stream of verify and restore: download → CRC-64 → Zstandard →
// tar, with `action` for every entry. Which failure is reported: a failure
// of the archive's bytes waits for the rest of the download, because a
// damaged object is best told by its CRC; a local failure (a write) stops
// the download at once.
Result<StreamSummary> streamBackup(const CosClient& client, const StoredBackup& backup,
                                   const EntryAction& action) {
  const absl::Duration interval =
      upload_internal::settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));
  DownloadThread download(client, backup.Key, interval);
  StreamSummary summary;

  auto failed = [&](TarStream* tar, Error error) -> Result<StreamSummary> {
    const bool fromArchive = tar == nullptr || tar->archiveFailed();
    const bool fromDownload = tar != nullptr && tar->downloadFailed();
    if (fromDownload) {
      (void)download.finish();
      return std::unexpected(std::move(error));
    }
    if (fromArchive) {
      // Read on to the end; the download's verdict explains a damaged object.
      for (;;) {
        auto piece = download.pipe().pop();
        if (!piece || !*piece) break;
      }
      Result<DownloadReceipt> receipt = download.finish();
      if (!receipt) return std::unexpected(receipt.error());
      return std::unexpected(std::move(error));
    }
    download.abandon();
    (void)download.finish();
    return std::unexpected(std::move(error));
  };

  auto source = ZstdPipeReader::create(download.pipe());
  if (!source) return failed(nullptr, source.error());
  auto tar = TarStream::open(**source);
  if (!tar) {
    const bool fromDownload = (*source)->pipeFailed();
    if (fromDownload) {
      (void)download.finish();
      return std::unexpected(tar.error());
    }
    return failed(nullptr, tar.error());
  }
  for (;;) {
    auto entry = (*tar)->next();
    if (!entry) return failed(tar->get(), entry.error());
    if (!*entry) break;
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

Result<StreamSummary> verifyBackup(const CosClient& client, const StoredBackup& backup) {
  return streamBackup(client, backup, [](TarStream& tar, const TarEntry&) -> Status {
    return tar.readData([](std::span<const char>, int64_t) { return ok(); });
  });
}

Result<StreamSummary> restoreBackup(const CosClient& client, const StoredBackup& backup,
                                    const RestoreTarget& target) {
  PartialDir partial = OSTREL_TRY(PartialDir::create(target));
  auto disk = DiskWriter::create(partial.path());
  if (!disk) return std::unexpected(disk.error());
  StreamSummary summary = OSTREL_TRY(streamBackup(
      client, backup,
      [&](TarStream& tar, const TarEntry& entry) { return (*disk)->write(tar, entry); }));
  OSTREL_TRY((*disk)->finish());
  disk->reset();
  OSTREL_TRY(partial.commit());
  return summary;
}

}  // namespace ostrel
