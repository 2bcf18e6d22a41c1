#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/error.h"
#include "engine/seekable_format.h"
#include "restore/byte_pipe.h"
#include "restore/chunk_source.h"
#include "restore/object_download.h"
#include "util/thread_group.h"

namespace ostrel {

// The first two stages of a restore, each on a thread of its own, joined by
// bounded pipes: the download (compressed bytes) and the Zstandard decoder
// (the tar stream). Destroying a stage stops it and waits for it.

class DownloadThread {
 public:
  DownloadThread(const CosClient& client, const std::string& key, absl::Duration interval,
                 const CancelToken& cancel = {});
  DownloadThread(const DownloadThread&) = delete;
  DownloadThread& operator=(const DownloadThread&) = delete;
  ~DownloadThread();

  BytePipe& compressed() { return pipe_; }
  // Waits for the end of the download; its verdict.
  Result<DownloadReceipt> finish();

 private:
  BytePipe pipe_;
  Result<DownloadReceipt> receipt_;
  ThreadGroup thread_;
};

// Decodes what the download delivers. A fault in the frame waits for the
// rest of the download, whose verdict (its CRC) then comes first: a damaged
// object is best told by its CRC.
class DecodeThread final : public ChunkSource {
 public:
  explicit DecodeThread(BytePipe& compressed);
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;
  ~DecodeThread() override;

  // The decoded stream, for one reader.
  Result<std::span<const char>> next() override;
  bool downloadFailed() const override { return downloadFailed_.load(); }
  // The reader will read no more: both stages stop.
  void abandon();
  // Once next() has returned the end of a seekable archive: its index,
  // which the decoder checked against the frames (see ZstdPipeReader).
  std::optional<ArchiveIndex> takeIndex() { return std::move(index_); }

 private:
  void run();

  BytePipe& compressed_;
  BytePipe decoded_;
  std::atomic<bool> downloadFailed_ = false;
  std::string current_;  // the reader's chunk
  std::optional<ArchiveIndex> index_;  // set before the end is handed on
  ThreadGroup thread_;
};

}  // namespace ostrel
