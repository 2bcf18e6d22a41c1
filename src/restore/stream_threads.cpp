/*
 * Runs the download and the Zstandard decoder of a restore on separate threads, with a bounded
 * pipe after each. Errors travel down the pipes to the reader as the closing verdict, while
 * abandoning a pipe travels up and stops the stage that fills it.
 */
#include "restore/stream_threads.h"

#include <utility>

#include "restore/zstd_pipe_reader.h"

namespace ostrel {
namespace {

// Compressed bytes waiting for the decoder, and decoded bytes waiting for
// the tar reader: enough to keep the stages busy, small beside the
// decoder's window.
constexpr size_t kPipeCapacity = size_t{4} << 20;

}  // namespace

DownloadThread::DownloadThread(const CosClient& client, const std::string& key,
                               absl::Duration interval, const CancelToken& cancel)
    : pipe_(kPipeCapacity), receipt_(std::unexpected(Error("下载没有结束"))) {
  // The key, interval and token are captured by value, since the constructor's arguments may be
  // gone while the thread runs; the client is held by reference and must outlive it.
  const std::error_code failed = thread_.start([this, &client, key, interval, cancel] {
    receipt_ = downloadObject(client, key, pipe_, interval, cancel);
  });
  if (failed) {
    receipt_ = std::unexpected(Error("启动下载线程失败: " + failed.message()));
    pipe_.close(receipt_.error());
  }
}

DownloadThread::~DownloadThread() {
  // Abandoned before the join: a download waiting for room in a full pipe would otherwise not end,
  // and nor would the join.
  pipe_.abandon();
  thread_.join();
}

Result<DownloadReceipt> DownloadThread::finish() {
  thread_.join();
  return receipt_;
}

DecodeThread::DecodeThread(BytePipe& compressed)
    : compressed_(compressed), decoded_(kPipeCapacity) {
  if (const std::error_code failed = thread_.start([this] { run(); })) {
    compressed_.abandon();
    decoded_.close(Error("启动解码线程失败: " + failed.message()));
  }
}

DecodeThread::~DecodeThread() {
  abandon();
  thread_.join();
}

void DecodeThread::abandon() {
  decoded_.abandon();
  compressed_.abandon();
}

void DecodeThread::run() {
  auto reader = ZstdPipeReader::create(compressed_);
  if (!reader) {
    compressed_.abandon();
    decoded_.close(reader.error());
    return;
  }
  for (;;) {
    auto piece = (*reader)->next();
    if (!piece) {
      if ((*reader)->downloadFailed()) {
        // Set before the close, so that a reader woken by the error already finds the flag.
        downloadFailed_ = true;
        decoded_.close(piece.error());
        return;
      }
      for (;;) {
        auto rest = compressed_.pop();
        if (!rest) {
          downloadFailed_ = true;
          decoded_.close(rest.error());
          return;
        }
        if (!*rest) break;
      }
      decoded_.close(piece.error());
      return;
    }
    if (piece->empty()) {
      index_ = (*reader)->takeIndex();
      trailerFault_ = (*reader)->takeTrailerFault();
      decoded_.close();
      return;
    }
    // A refused push means the reader has gone; abandoning the input stops the download as well.
    if (!decoded_.push(std::string(piece->data(), piece->size()))) {
      compressed_.abandon();
      return;
    }
  }
}

Result<std::span<const char>> DecodeThread::next() {
  return decoded_.popInto(current_);
}

}  // namespace ostrel
