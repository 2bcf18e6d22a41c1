#include "logview/log_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_format.h"
#include "util/io.h"

namespace ostrel {
namespace {

// Room for the longest allowed line plus whatever follows it in the same
// read; reads are large so that a big file goes at disk speed.
constexpr size_t kBufferBytes = 1024 * 1024;
static_assert(kBufferBytes > kMaxLogLineBytes);

}  // namespace

Result<LineReader> LineReader::open(const std::string& path) {
  Fd fd = OSTREL_TRY(openFile(path, O_RDONLY | O_NONBLOCK));
  // Only the open must not wait for a writer; reads block as usual.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return LineReader(std::move(fd), path);
}

LineReader::LineReader(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

bool LineReader::fill() {
  if (buf_.empty()) buf_.resize(kBufferBytes);
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const ssize_t n = readRetrying(fd_.get(), buf_.data() + end_, buf_.size() - end_);
  if (n < 0) {
    error_ = systemError("read " + name_);
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

std::optional<std::string_view> LineReader::next() {
  if (error_) return std::nullopt;
  size_t searched = 0;  // bytes of the pending data already known to hold no "\n"
  for (;;) {
    const char* start = buf_.data() + begin_;
    size_t avail = end_ - begin_;
    const void* lf =
        avail > searched ? std::memchr(start + searched, '\n', avail - searched) : nullptr;
    size_t lineBytes;  // with its break
    size_t contentBytes;
    if (lf != nullptr) {
      contentBytes = static_cast<size_t>(static_cast<const char*>(lf) - start);
      lineBytes = contentBytes + 1;
    } else if (avail > kMaxLogLineBytes) {
      lineBytes = avail;  // too long whatever comes next
      contentBytes = avail;
    } else if (!eof_) {
      searched = avail;
      if (fill()) continue;
      if (error_) return std::nullopt;
      continue;  // the end of the file: the rest is the last line
    } else {
      if (avail == 0) return std::nullopt;
      contentBytes = avail;
      lineBytes = avail;
    }
    if (lineBytes > kMaxLogLineBytes) {
      tooLong_ = true;
      error_ = Error(
          absl::StrFormat("%s: 第 %d 行超过 %d 字节", name_, lineNumber_ + 1, kMaxLogLineBytes));
      return std::nullopt;
    }
    begin_ += lineBytes;
    ++lineNumber_;
    if (contentBytes > 0 && start[contentBytes - 1] == '\r') --contentBytes;
    return std::string_view(start, contentBytes);
  }
}

void TailWindow::push(std::string_view line) {
  ++total_;
  if (static_cast<int64_t>(ring_.size()) < capacity_) {
    ring_.emplace_back(line);
    return;
  }
  ring_[next_].assign(line);
  next_ = (next_ + 1) % ring_.size();
}

std::vector<std::string_view> TailWindow::lines() const {
  std::vector<std::string_view> out;
  out.reserve(ring_.size());
  for (size_t i = 0; i < ring_.size(); ++i) out.emplace_back(ring_[(next_ + i) % ring_.size()]);
  return out;
}

}  // namespace ostrel
