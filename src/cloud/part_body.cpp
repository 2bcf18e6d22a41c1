#include "cloud/part_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_format.h"
#include "util/io.h"

namespace ostrel {

PartBody::PartBody(int fd, int64_t offset, int64_t length, bool lastPart, ProgressCounter& progress,
                   int64_t& counted)
    : fd_(fd),
      offset_(offset),
      length_(length),
      lastPart_(lastPart),
      progress_(progress),
      counted_(counted) {}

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
  if (read_ > counted_) {
    progress_.add(read_ - counted_);
    counted_ = read_;
  }
  return Chunk{n, ended_};
}

}  // namespace ostrel
