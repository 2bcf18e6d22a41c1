#include "notify/run_history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "notify/json.h"

namespace ostrel {
namespace {

constexpr size_t kChunk = 64 << 10;
// An appender that keeps finding the file replaced under it gives up.
constexpr int kOpenAttempts = 8;

// Holds flock(LOCK_EX) on an open file until it goes out of scope.
class FileLock {
 public:
  static Result<FileLock> take(int fd, const std::string& path) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(systemError("flock " + path));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The file at `path`, opened with `flags` and locked, as long as the path
// still names it: a trim replaces the file, and whoever waited for the lock
// on the old one opens the new one.
struct LockedFile {
  Fd fd;
  FileLock lock;
};
Result<std::optional<LockedFile>> openLocked(const std::string& path, int flags) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == ENOENT && (flags & O_CREAT) == 0) return std::optional<LockedFile>();
      return std::unexpected(systemError("open " + path));
    }
    Fd owned(fd);
    FileLock lock = OSTREL_TRY(FileLock::take(owned.get(), path));
    struct stat opened, named;
    if (::fstat(owned.get(), &opened) != 0) return std::unexpected(systemError("stat " + path));
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
        named.st_dev == opened.st_dev) {
      return std::optional<LockedFile>(LockedFile{std::move(owned), std::move(lock)});
    }
  }
  return std::unexpected(Error("打开 " + path + " 失败: 文件一直在被替换"));
}

// Reads the open file from its start and hands every line (without its line
// feed, the last one also without) to `onLine` with the offset just past it.
// A line longer than kMaxJsonBytes is handed over empty: no record is that
// long.
Status scanLines(int fd, const std::string& path,
                 const std::function<void(std::string_view line, int64_t end)>& onLine) {
  std::string line;
  bool tooLong = false;
  std::vector<char> buf(kChunk);
  int64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read " + path));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t eol = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, eol);
      if (!tooLong && line.size() + piece.size() > kMaxJsonBytes) {
        tooLong = true;
        line.clear();
      }
      if (!tooLong) line.append(piece);
      if (eol == std::string_view::npos) {
        offset += static_cast<int64_t>(chunk.size());
        break;
      }
      offset += static_cast<int64_t>(eol + 1);
      onLine(tooLong ? std::string_view() : std::string_view(line), offset);
      line.clear();
      tooLong = false;
      chunk.remove_prefix(eol + 1);
    }
  }
  if (!line.empty() || tooLong) onLine(tooLong ? std::string_view() : line, offset);
  return ok();
}

// Copies the bytes of `from` after `offset` into a new file at `to`, synced.
Status copyTail(int from, int64_t offset, const std::string& to) {
  Fd out = OSTREL_TRY(openFile(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read " + to));
    }
    if (n == 0) break;
    OSTREL_TRY(writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))));
    offset += n;
  }
  if (::fsync(out.get()) != 0) return std::unexpected(systemError("fsync " + to));
  return out.close();
}

}  // namespace

std::string encodeRunHistoryLine(const RunRecord& record) {
  // Strings never hold a raw line feed (jsonQuote escapes it): every line
  // feed of the record's text is layout, and goes with its indentation.
  const std::string text = encodeRunRecord(record);
  std::string line;
  line.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return line + "\n";
}

Status appendRunHistory(const RunRecord& record, const std::string& path) {
  std::string line = encodeRunHistoryLine(record);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    OSTREL_TRY(makeDirs(path.substr(0, slash), 0755));
  }
  auto opened = OSTREL_TRY(openLocked(path, O_RDWR | O_APPEND | O_CREAT));
  const int fd = opened->fd.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(systemError("stat " + path));
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  // One write: a reader sees the line whole or not at all, as far as the
  // system keeps appends whole.
  OSTREL_TRY(writeAll(fd, line));
  return opened->fd.close();
}

Status trimRunHistory(const std::string& path, size_t keep, size_t trimAt) {
  auto opened = OSTREL_TRY(openLocked(path, O_RDONLY));
  if (!opened) return ok();
  std::vector<int64_t> ends;
  OSTREL_TRY(scanLines(opened->fd.get(), path,
                       [&](std::string_view, int64_t end) { ends.push_back(end); }));
  if (ends.size() <= trimAt) return ok();
  const int64_t from = keep == 0 ? ends.back() : ends[ends.size() - keep - 1];
  const std::string temp = path + ".trim";
  if (Status copied = copyTail(opened->fd.get(), from, temp); !copied) {
    (void)::unlink(temp.c_str());
    return copied;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = systemError("rename " + temp);
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  }
  return ok();
}

std::vector<RunRecord> readRunHistory(size_t count, const std::string& path,
                                      std::optional<absl::Time> since) {
  std::vector<RunRecord> newestFirst;
  if (count == 0) return {};
  auto file = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return {};
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return {};
  // From the end back, chunk by chunk: the newest runs cost the same however
  // long the file is. `carry` holds the start of the file's part read so
  // far, up to its first line feed, whose line is not yet whole.
  std::string carry;
  bool overlong = false;  // the line being read back is past kMaxJsonBytes
  bool done = false;
  auto take = [&](std::string_view line) {
    auto record = parseRunRecord(line);
    if (!record) return;
    if (since && record->start < *since) {
      done = true;
      return;
    }
    newestFirst.push_back(std::move(*record));
    if (newestFirst.size() >= count) done = true;
  };
  std::vector<char> buf(kChunk);
  int64_t pos = st.st_size;
  while (pos > 0 && !done) {
    const int64_t from = std::max<int64_t>(0, pos - static_cast<int64_t>(kChunk));
    const ssize_t n = ::pread(file->get(), buf.data(), static_cast<size_t>(pos - from), from);
    if (n != pos - from) return {};
    pos = from;
    carry.insert(0, buf.data(), static_cast<size_t>(n));
    // Every line after the first line feed is whole.
    size_t eol;
    while (!done && (eol = carry.rfind('\n')) != std::string::npos) {
      if (!overlong) take(std::string_view(carry).substr(eol + 1));
      overlong = false;
      carry.resize(eol);
    }
    if (carry.size() > kMaxJsonBytes) {
      overlong = true;
      carry.clear();
    }
  }
  if (!done && pos == 0 && !overlong && !carry.empty()) take(carry);
  return {std::make_move_iterator(newestFirst.rbegin()),
          std::make_move_iterator(newestFirst.rend())};
}

}  // namespace ostrel
