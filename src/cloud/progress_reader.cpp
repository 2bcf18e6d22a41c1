#include "cloud/progress_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "absl/numeric/int128.h"
#include "absl/strings/str_format.h"
#include "util/io.h"

namespace ostrel {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t clampToInt64(absl::int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

void makeProgressLine(std::chrono::steady_clock::time_point now, int64_t read, int64_t total,
                      std::chrono::steady_clock::time_point& lastTime, int64_t& lastRead,
                      const ProgressTick& onTick) {
  int64_t dur = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastTime).count();
  if (lastTime == std::chrono::steady_clock::time_point{} || dur <= 0) dur = kNanosPerSecond;
  const int64_t rate = clampToInt64(absl::int128(read - lastRead) * kNanosPerSecond / dur);
  int64_t eta = 0;
  if (total > 0 && rate > 0)
    eta = clampToInt64(absl::int128(total - read) * kNanosPerSecond / rate);
  if (onTick) onTick(read, total, rate, absl::Nanoseconds(eta));
  lastTime = now;
  lastRead = read;
}

progressReader newProgressReader(int r, int64_t total, absl::Duration interval,
                                 ProgressTick onTick) {
  progressReader p;
  p.r = r;
  p.total = total;
  p.interval = interval;
  p.onTick = std::move(onTick);
  return p;
}

Result<BodyReader::Chunk> progressReader::Read(char* b, size_t len) {
  if (finished) return BodyReader::Chunk{0, true};
  if (len == 0) return BodyReader::Chunk{};

  size_t n = 0;
  bool eof = false;
  std::optional<Error> err;
  if (read < total) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), total - read));
    ssize_t got = readRetrying(r, b, want);
    if (got < 0) {
      err = Error::wrap("读取本地文件失败: %w", systemError("read"));
    } else if (got == 0) {
      err = Error(
          absl::StrFormat("本地文件比开始上传时短: 只读到 %d 字节，应为 %d 字节", read, total));
    } else {
      n = static_cast<size_t>(got);
      read += got;
    }
  }
  if (!err && read == total) {
    // Every announced byte is out: the file must end exactly here. Checking
    // now, rather than on a later call, lets the last chunk carry the end of
    // data for clients that stop reading once Content-Length is reached.
    char probe;
    ssize_t got = readRetrying(r, &probe, 1);
    if (got < 0) {
      err = Error::wrap("读取本地文件失败: %w", systemError("read"));
    } else if (got > 0) {
      err = Error(absl::StrFormat("本地文件比开始上传时长: 超过 %d 字节", total));
    } else {
      eof = true;
    }
  }

  const Clock::time_point now = Clock::now();
  const bool fresh = lastTime == Clock::time_point{};
  bool needTick = fresh || now - lastTime >= absl::ToChronoNanoseconds(interval);
  if (eof) {
    finished = true;
    needTick = true;
  }
  if (needTick) makeProgressLine(now, read, total, lastTime, lastRead, onTick);

  if (err) return std::unexpected(std::move(*err));
  return BodyReader::Chunk{n, eof};
}

}  // namespace ostrel
