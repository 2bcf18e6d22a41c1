/*
 * Keeps the bytes of one upload part in a string or a spool file and gives out readers that can
 * send them again from the start. append() fills the store the part was made with, and body()
 * picks the reader to match. Readers refer to the part's own storage, so it must not be moved,
 * destroyed or appended to while one is in use.
 */
#include "cloud/stream_part.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"
#include "util/io.h"

namespace ostrel {
namespace {

// Counts what an attempt reads beyond the most an earlier one read.
void countRead(std::atomic<int64_t>& uploaded, int64_t& counted, int64_t read) {
  // If the first attempt read 600 of 1000 bytes, a retry adds nothing up to 600 and 400 by the
  // end. `counted` is a plain integer, so bodies sharing it must not be read at the same time.
  if (read > counted) {
    uploaded.fetch_add(read - counted, std::memory_order_relaxed);
    counted = read;
  }
}

class MemoryBody final : public BodyReader {
 public:
  MemoryBody(std::string_view bytes, std::atomic<int64_t>& uploaded, int64_t& counted)
      : bytes_(bytes), uploaded_(uploaded), counted_(counted) {}
  Result<Chunk> read(char* buf, size_t len) override {
    // `at_` never passes the size, so the subtraction cannot wrap. An empty part reports its end
    // on the first read.
    const size_t n = std::min(len, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf);
    at_ += n;
    countRead(uploaded_, counted_, static_cast<int64_t>(at_));
    return Chunk{n, at_ == bytes_.size()};
  }
  bool rewind() override {
    // `counted_` is left as it is, or the bytes sent again would be counted twice.
    at_ = 0;
    return true;
  }

 private:
  std::string_view bytes_;
  std::atomic<int64_t>& uploaded_;
  int64_t& counted_;
  size_t at_ = 0;
};

// A spooled part read back with pread in the pieces the transport asks for.
class SpoolBody final : public BodyReader {
 public:
  SpoolBody(int fd, int64_t size, std::atomic<int64_t>& uploaded, int64_t& counted)
      : fd_(fd), size_(size), uploaded_(uploaded), counted_(counted) {}
  Result<Chunk> read(char* buf, size_t len) override {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size_ - at_));
    if (want == 0) return Chunk{0, true};
    // Appending has left the file position at the end; pread takes its own offset and does not
    // depend on it.
    const ssize_t n = preadRetrying(fd_, buf, want, at_);
    if (n < 0) return std::unexpected(Error::wrap("读取分块暂存文件失败: %w", systemError("pread")));
    // Reporting an end of data here would pass off a short part as complete.
    if (n == 0) return std::unexpected(Error("分块暂存文件比写入的短"));
    at_ += n;
    countRead(uploaded_, counted_, at_);
    return Chunk{static_cast<size_t>(n), at_ == size_};
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  int fd_;
  int64_t size_;
  std::atomic<int64_t>& uploaded_;
  int64_t& counted_;
  int64_t at_ = 0;
};

}  // namespace

StreamPart StreamPart::inMemory(int64_t number, int64_t capacity) {
  StreamPart part(number);
  part.bytes_.reserve(static_cast<size_t>(capacity));
  return part;
}

Result<StreamPart> StreamPart::spooled(int64_t number, const std::string& dir) {
  StreamPart part(number);
  const std::string path = dir + "/" + spoolName(number);
  auto fd = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(Error::wrap("创建分块暂存文件失败: %w", fd.error()));
  part.fd_ = std::move(*fd);
  // Set only after the file was created, so a failed creation never removes a file that was
  // already there.
  part.path_ = path;
  return part;
}

// The source's path is emptied, otherwise its destructor would unlink the file that now belongs to
// this part.
StreamPart::StreamPart(StreamPart&& other) noexcept
    : number_(other.number_),
      size_(std::exchange(other.size_, 0)),
      bytes_(std::exchange(other.bytes_, {})),
      fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})) {}

StreamPart& StreamPart::operator=(StreamPart&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is replaced, or the old spool file would be left behind.
    removeFile();
    number_ = other.number_;
    size_ = std::exchange(other.size_, 0);
    bytes_ = std::exchange(other.bytes_, {});
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void StreamPart::removeFile() noexcept {
  // An empty path means there is no file to remove: the part is in memory or has been moved from.
  if (path_.empty()) return;
  fd_.reset();
  (void)::unlink(path_.c_str());
  path_.clear();
}

Status StreamPart::append(std::span<const char> data) {
  if (fd_.valid()) {
    if (Status written = writeAll(fd_.get(), std::string_view(data.data(), data.size()));
        !written) {
      return std::unexpected(Error::wrap("写入分块暂存文件失败: %w", written.error()));
    }
  } else {
    bytes_.append(data.data(), data.size());
  }
  // Grows only after the bytes are stored, since SpoolBody takes size_ as the length it can read.
  size_ += static_cast<int64_t>(data.size());
  return ok();
}

std::unique_ptr<BodyReader> StreamPart::body(std::atomic<int64_t>& uploaded,
                                             int64_t& counted) const {
  if (fd_.valid()) return std::make_unique<SpoolBody>(fd_.get(), size_, uploaded, counted);
  return std::make_unique<MemoryBody>(bytes_, uploaded, counted);
}

std::string StreamPart::spoolName(int64_t number) {
  // Part 7 becomes "upload-part-00007.spool"; numbers above 99999 simply take more digits.
  return absl::StrFormat("upload-part-%05d.spool", number);
}

}  // namespace ostrel
