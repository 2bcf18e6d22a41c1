#include "cloud/progress_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "absl/strings/str_format.h"
#include "util/io.h"

namespace ostrel {
namespace {

ProgressSink tickSink(ProgressTick onTick) {
  if (!onTick) return {};
  return [onTick = std::move(onTick)](const ProgressLine& l) {
    onTick(l.done, l.total, l.rate, l.eta);
  };
}

}  // namespace

progressReader::progressReader(int file, int64_t size, absl::Duration interval, ProgressTick onTick)
    : r(file),
      total(size),
      progress(
          ProgressPacer(size, interval, FirstLine::AtFirstBytes, tickSink(std::move(onTick)))) {}

progressReader newProgressReader(int r, int64_t total, absl::Duration interval,
                                 ProgressTick onTick) {
  return progressReader(r, total, interval, std::move(onTick));
}

Result<BodyReader::Chunk> progressReader::Read(char* b, size_t len) {
  if (finished) return BodyReader::Chunk{0, true};
  if (len == 0) return BodyReader::Chunk{};

  size_t n = 0;
  if (read < total) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), total - read));
    ssize_t got = readRetrying(r, b, want);
    if (got < 0) return std::unexpected(Error::wrap("读取本地文件失败: %w", systemError("read")));
    if (got == 0) {
      return std::unexpected(Error(
          absl::StrFormat("本地文件比开始上传时短: 只读到 %d 字节，应为 %d 字节", read, total)));
    }
    n = static_cast<size_t>(got);
    read += got;
  }
  if (read == total) {
    // Every announced byte is out: the file must end exactly here. Checking
    // now, rather than on a later call, lets the last chunk carry the end of
    // data for clients that stop reading once Content-Length is reached.
    // The bytes are counted only once the end is sure, so that a file that
    // runs on never shows as complete.
    char probe;
    ssize_t got = readRetrying(r, &probe, 1);
    if (got < 0) return std::unexpected(Error::wrap("读取本地文件失败: %w", systemError("read")));
    if (got > 0) {
      return std::unexpected(Error(absl::StrFormat("本地文件比开始上传时长: 超过 %d 字节", total)));
    }
    finished = true;
  }
  progress.add(static_cast<int64_t>(n));
  return BodyReader::Chunk{n, finished};
}

}  // namespace ostrel
