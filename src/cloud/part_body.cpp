#include "cloud/part_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "absl/strings/str_format.h"
#include "util/io.h"

namespace ostrel {

SharedProgress::SharedProgress(int64_t total, absl::Duration interval, ProgressTick onTick,
                               size_t parts)
    : total_(total), interval_(interval), onTick_(std::move(onTick)), partHigh_(parts, 0) {}

void SharedProgress::partRead(size_t part, int64_t bytes) {
  std::lock_guard lock(mutex_);
  if (finished_ || part >= partHigh_.size()) return;
  if (bytes > partHigh_[part]) {
    read_ += bytes - partHigh_[part];
    partHigh_[part] = bytes;
  }
  const Clock::time_point now = Clock::now();
  bool needTick =
      lastTime_ == Clock::time_point{} || now - lastTime_ >= absl::ToChronoNanoseconds(interval_);
  if (read_ == total_) {
    finished_ = true;
    needTick = true;
  }
  if (needTick) makeProgressLine(now, read_, total_, lastTime_, lastRead_, onTick_);
}

PartBody::PartBody(int fd, int64_t offset, int64_t length, bool lastPart, SharedProgress& progress,
                   size_t part)
    : fd_(fd),
      offset_(offset),
      length_(length),
      lastPart_(lastPart),
      progress_(progress),
      part_(part) {}

Result<BodyReader::Chunk> PartBody::read(char* buf, size_t len) {
  if (ended_) return Chunk{0, true};
  if (len == 0) return Chunk{};
  size_t n = 0;
  if (read_ < length_) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), length_ - read_));
    ssize_t got = preadRetrying(fd_, buf, want, offset_ + read_);
    if (got < 0) return std::unexpected(Error::wrap("读取本地文件失败: %w", systemError("pread")));
    if (got == 0) {
      return std::unexpected(
          Error(absl::StrFormat("本地文件比开始上传时短: 在 %d 字节处结束", offset_ + read_)));
    }
    n = static_cast<size_t>(got);
    read_ += got;
  }
  if (read_ == length_) {
    if (lastPart_) {
      char probe;
      ssize_t got = preadRetrying(fd_, &probe, 1, offset_ + length_);
      if (got < 0) {
        return std::unexpected(Error::wrap("读取本地文件失败: %w", systemError("pread")));
      }
      if (got > 0) {
        return std::unexpected(
            Error(absl::StrFormat("本地文件比开始上传时长: 超过 %d 字节", offset_ + length_)));
      }
    }
    ended_ = true;
  }
  progress_.partRead(part_, read_);
  return Chunk{n, ended_};
}

}  // namespace ostrel
