#include "engine/tar_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/read_fault.h"
#include "util/io.h"
#include "util/platform.h"

namespace ostrel {
namespace {

// Writes all of `data` into the current entry.
Status writeContent(TarWriter& tw, std::span<const char> data) {
  while (!data.empty()) {
    size_t n = OSTREL_TRY(tw.writeData(data));
    if (n == 0) return std::unexpected(Error("tar: 条目内容超出记录的大小"));
    data = data.subspan(n);
  }
  return ok();
}

// The error for content that ended after `done` of `size` bytes: a failed
// read (`readErr`) or the end of the file.
Error shortfallError(std::optional<Error> readErr, int64_t done, int64_t size) {
  if (readErr) {
    return Error::wrap(absl::StrFormat("%%w (已读 %d / %d 字节，其余已用零字节补齐)", done, size),
                       *std::move(readErr));
  }
  return Error(absl::StrFormat(
      "文件在读取时变小: 记录大小 %d 字节，只读到 %d 字节，其余已用零字节补齐", size, done));
}

// How much of a read asking for `want` bytes with `left` bytes of the
// recorded size still to read: the bytes that belong to the content, and
// whether it was the last read. Each read asks for one byte beyond the
// recorded size where the buffer has room, so that the read that completes
// the content also tells whether the file has grown: a regular file's read
// returns fewer bytes than asked for only at the file's end.
struct ReadStep {
  size_t keep = 0;    // bytes of the content
  bool grew = false;  // the file has a byte beyond its recorded size
  bool last = false;  // nothing is to be read after this read
};

ReadStep stepOf(ssize_t got, size_t want, int64_t left) {
  const auto n = static_cast<int64_t>(got);
  if (n > left) return {static_cast<size_t>(left), true, true};
  return {static_cast<size_t>(n), false, n == 0 || (n == left && static_cast<size_t>(n) < want)};
}

// What to ask a read for with `left` bytes of the recorded size still to
// read into a buffer of `room` bytes.
size_t wantOf(int64_t left, size_t room) {
  return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), left + 1));
}

// What a shortfall error (see shortfallError) says of the file itself.
std::string shortfallCause(const Error& shortfall) {
  return shortfall.cause() != nullptr ? shortfall.cause()->message() : "文件在读取时变小";
}

// Ends an entry of `size` recorded bytes of which `done` were written: a
// file that ended early gets the rest as zero bytes so that the archive stays
// readable; one that had more kept only `size` bytes. Both come back as
// errors, with `out` (when given) saying how once the entry is complete.
Status finishContent(TarWriter& tw, int64_t size, int64_t done, std::optional<Error> shortfall,
                     bool grew, std::optional<ContentShortfall>* out) {
  if (shortfall) {
    const int64_t read = done;
    std::span<char> buf = tw.copyBuffer();
    std::memset(buf.data(), 0, buf.size());
    while (done < size) {
      size_t n =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - done));
      OSTREL_TRY(writeContent(tw, buf.first(n)));
      done += static_cast<int64_t>(n);
    }
    if (out != nullptr) *out = ContentShortfall{size, read, false, shortfallCause(*shortfall)};
    return std::unexpected(*shortfall);
  }
  if (grew) {
    if (out != nullptr) *out = ContentShortfall{size, size, true, "文件在读取时变大"};
    return std::unexpected(
        Error(absl::StrFormat("文件在读取时变大: 只存入了记录的 %d 字节", size)));
  }
  return ok();
}

// Copies exactly `size` bytes of the open file into the current entry,
// reading and writing piece by piece; `cancel` stops it between pieces.
Status copyContent(TarWriter& tw, int fd, int64_t size, const std::string& path,
                   std::optional<ContentShortfall>* out, const CancelToken& cancel) {
  std::span<char> buf = tw.copyBuffer();
  int64_t done = 0;
  std::optional<Error> shortfall;
  bool grew = false;
  for (;;) {
    OSTREL_TRY(cancel.check());
    const int64_t left = size - done;
    const size_t want = wantOf(left, buf.size());
    const ssize_t got = readSource(fd, path, buf.data(), want, done);
    if (got < 0 || (got == 0 && left > 0)) {
      // A read that fails beyond the recorded size leaves the content whole.
      if (left > 0) {
        shortfall = shortfallError(
            got < 0 ? std::optional<Error>(sourceError("read", path)) : std::nullopt, done, size);
      }
      break;
    }
    const ReadStep step = stepOf(got, want, left);
    OSTREL_TRY(writeContent(tw, buf.first(step.keep)));
    done += static_cast<int64_t>(step.keep);
    grew = step.grew;
    if (step.last) break;
  }
  return finishContent(tw, size, done, std::move(shortfall), grew, out);
}

// Stores content read ahead into the current entry, as copyContent would
// have stored what it read.
Status storeContent(TarWriter& tw, const FileContent& content, int64_t size,
                    std::optional<ContentShortfall>* out) {
  std::span<const char> data(content.data);
  if (static_cast<int64_t>(data.size()) > size) data = data.first(static_cast<size_t>(size));
  OSTREL_TRY(writeContent(tw, data));
  return finishContent(tw, size, static_cast<int64_t>(data.size()), content.shortfall,
                       content.grew, out);
}

// Opens a regular file for reading. A path that has meanwhile become a link
// is not followed, and one that has become a pipe or device does not block.
constexpr int kSourceOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Result<Fd> openNoFollow(const std::string& path) {
  int opened;
  do {
    opened = ::open(path.c_str(), kSourceOpenFlags);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return std::unexpected(sourceError("open", path));
  return Fd(opened);
}

// The same for a walk's entry, looked up by name in its listed directory
// where that is held open.
Result<Fd> openNoFollow(const DirEntry& entry) {
  const int opened = entry.open(kSourceOpenFlags);
  if (opened < 0) return std::unexpected(sourceError("open", entry.path()));
  return Fd(opened);
}

Result<Fd> openRegularFile(const std::string& path) {
  auto fd = OSTREL_TRY(openNoFollow(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sourceError("fstat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("open " + path + ": 不再是普通文件"));
  return fd;
}

// Links are stored only when their text is relative, stays below the link's
// own directory and points at something that exists; the others are left out
// with a warning (and count as processed).
Status addSymlink(TarWriter& tw, const std::string& rel, const std::string& path,
                  const struct stat& st) {
  auto text = readLinkText(path);
  if (!text) {
    printLog("warn", absl::StrFormat("跳过无法读取的符号链接: %s (错误: %s)", path,
                                     text.error().message()));
    return ok();
  }
  if (text->find("..") != std::string::npos) {
    printLog("warn", absl::StrFormat("跳过潜在不安全的符号链接: %s → %s (包含 '..')", path, *text));
    return ok();
  }
  if (text->starts_with("/")) {
    printLog("warn", absl::StrFormat("跳过绝对路径符号链接: %s → %s", path, *text));
    return ok();
  }
  struct stat target;
  if (::stat(joinPath(parentDir(path), *text).c_str(), &target) != 0 && errno == ENOENT) {
    printLog("warn", absl::StrFormat("跳过指向不存在目标的符号链接: %s → %s", path, *text));
    return ok();
  }
  auto h = headerFromMetadata(st, *text);
  if (!h) {
    printLog("warn", absl::StrFormat("跳过无法创建 tar 头的符号链接: %s (错误: %s)", path,
                                     h.error().message()));
    return ok();
  }
  h->name = rel;
  if (auto written = tw.writeHeader(*h); !written) {
    return std::unexpected(Error::wrap("写入符号链接 tar 头失败: %w", written.error()));
  }
  return ok();
}

}  // namespace

Result<std::string> readLinkText(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(sourceError("readlink", path));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 4);
  }
}

namespace {

// Reads `size` recorded bytes of the open file, and whether it has more.
FileContent readOpenFile(Fd fd, const std::string& path, int64_t size) {
  FileContent content;
  // One byte of room beyond the recorded size: see ReadStep.
  content.data.resize(static_cast<size_t>(std::max<int64_t>(size, 0)) + 1);
  int64_t done = 0;
  for (;;) {
    const int64_t left = size - done;
    const size_t want = wantOf(left, content.data.size() - static_cast<size_t>(done));
    const ssize_t got = readSource(fd.get(), path, content.data.data() + done, want, done);
    if (got < 0 || (got == 0 && left > 0)) {
      if (left > 0) {
        content.shortfall = shortfallError(
            got < 0 ? std::optional<Error>(sourceError("read", path)) : std::nullopt, done, size);
      }
      break;
    }
    const ReadStep step = stepOf(got, want, left);
    done += static_cast<int64_t>(step.keep);
    content.grew = step.grew;
    if (step.last) break;
  }
  content.data.resize(static_cast<size_t>(done));
  if (auto closed = fd.close(); !closed) content.closeError = closed.error();
  return content;
}

}  // namespace

FileContent readFileContent(const std::string& path, int64_t size) {
  auto fd = openRegularFile(path);
  if (!fd) {
    FileContent content;
    content.openError = fd.error();
    return content;
  }
  return readOpenFile(std::move(*fd), path, size);
}

std::optional<FileContent> readRegularAhead(DirEntry& entry, int64_t bound) {
  const std::string& path = entry.path();
  auto opened = openNoFollow(entry);
  struct stat st;
  if (opened && ::fstat(opened->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    entry.setInfo(st);
    if (st.st_size <= bound) return readOpenFile(std::move(*opened), path, st.st_size);
    // Streamed by the writer; let the system start on its beginning.
    adviseWillRead(opened->get(), 0, bound);
    return std::nullopt;
  }
  // Not a regular file any more, or not to be opened: the writer goes by
  // the entry's own metadata, as when it reads alone.
  auto info = entry.info();
  if (!info || !S_ISREG(info->st_mode) || info->st_size > bound) return std::nullopt;
  // The path names a regular file again: read it as the writer would.
  if (opened) return readFileContent(path, info->st_size);
  FileContent content;
  content.openError = opened.error();
  return content;
}

Status addRegularFile(TarWriter& tw, const std::string& rel, const std::string& path,
                      const struct stat& st, const FileContent* content,
                      std::optional<ContentShortfall>* shortfall, const CancelToken& cancel) {
  TarHeader h;
  h.name = rel;
  h.type = S_IFREG;
  h.size = st.st_size;
  h.mode = st.st_mode & 0777;
  h.mtime = roundedMtime(st);
  Fd fd;
  if (content == nullptr) {
    auto opened = openRegularFile(path);
    if (!opened) return std::unexpected(Error::wrap("打开文件失败: %w", opened.error()));
    fd = std::move(*opened);
  } else if (content->openError) {
    return std::unexpected(Error::wrap("打开文件失败: %w", *content->openError));
  }
  if (auto written = tw.writeHeader(h); !written) {
    return std::unexpected(Error::wrap("写入 tar header 失败: %w", written.error()));
  }
  auto copied = content == nullptr ? copyContent(tw, fd.get(), h.size, path, shortfall, cancel)
                                   : storeContent(tw, *content, h.size, shortfall);
  if (!copied && copied.error().is(ErrorKind::Cancelled)) return copied;
  if (!copied) return std::unexpected(Error::wrap("拷贝文件内容失败: %w", copied.error()));
  std::optional<Error> closeError;
  if (content == nullptr) {
    if (auto closed = fd.close(); !closed) closeError = closed.error();
  } else {
    closeError = content->closeError;
  }
  if (closeError) {
    printLog("warn", absl::StrFormat("关闭文件失败: %s: %s", path, closeError->message()));
  }
  return ok();
}

Status addTarEntry(TarWriter& tw, const std::string& root, const std::string& path,
                   const DirEntry& d, const FileContent* content,
                   std::optional<ContentShortfall>* shortfall, const CancelToken& cancel) {
  auto rel = relativePath(root, path);
  if (!rel) {
    const Error cause(absl::StrFormat("%s 不在 %s 之下", path, root));
    return std::unexpected(Error::wrap("计算相对路径失败: %w", cause));
  }
  if (*rel == ".") return ok();
  auto info = d.info();
  if (!info) return std::unexpected(Error::wrap("获取文件信息失败: %w", info.error()));
  const struct stat& st = *info;

  // The metadata just read decides the kind: it is newer than the listing.
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK:
      return addSymlink(tw, *rel, path, st);
    case S_IFREG:
      return addRegularFile(tw, *rel, path, st, content, shortfall, cancel);
    default:
      break;
  }
  auto h = headerFromMetadata(st);
  if (!h) return std::unexpected(Error::wrap("创建 tar header 失败: %w", h.error()));
  h->name = *rel;
  if (h->type == S_IFDIR && !h->name.ends_with("/")) h->name += "/";
  return tw.writeHeader(*h);
}

}  // namespace ostrel
