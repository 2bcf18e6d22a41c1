/*
 * Writes archive entries to disk below one root directory. DiskWriter::write picks a method by
 * entry type; each gets its parent's descriptor from chain_, creates the last name without
 * following a link, and if the name is taken clears it and tries once more. File data goes from
 * the tar stream through FileContent, which leaves zero blocks as holes. Directories stay writable
 * while entries arrive, their stored modes and times waiting in fixups_, so finish() has to be
 * called after the last entry.
 */
#include "restore/disk_writer.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "restore/disk_platform.h"

namespace ostrel {
namespace {

Error writeError(const char* what, const std::string& path, const std::string& why) {
  return Error(absl::StrFormat("写入恢复的文件失败: %s: %s: %s", what, path, why));
}

// The system's reason for the last failed call, after `op`.
std::string reason(std::string_view op, int err = errno) { return systemError(op, err).message(); }

// "a/b/c" → "a/b" and "c"; "c" → "" and "c".
std::pair<std::string_view, std::string> splitPath(const std::string& path) {
  // The parent is a view into `path`, so `path` must outlive it. "a/" gives "a" and "", and the
  // empty name is later refused by isPlainName.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string_view(), path};
  return {std::string_view(path).substr(0, slash), path.substr(slash + 1)};
}

// Compares the bytes with themselves shifted by one: if the first is zero and each equals the
// next, all are zero. For 0 0 5 the pairs are (0,0) and (0,5), so the result is false.
bool allZero(const char* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

}  // namespace

// Runs of whole zero blocks (aligned to the file system's block) are left as
// holes; the other bytes are written in as few calls as they arrive in, each
// at its offset. A file ending in zeros is extended to its size at the end.
class DiskWriter::FileContent {
 public:
  // `fd` is borrowed and must stay open while this object is used; `size` is the file's final
  // length.
  FileContent(int fd, size_t blockSize, int64_t size) : fd_(fd), block_(blockSize), size_(size) {}

  // With 4096-byte blocks, 10000 bytes at offset 0 split into 4096, 4096 and 1808. If only the
  // second piece is zero, the first is written when the second is met, and the third starts a new
  // run at 8192.
  Status add(std::span<const char> data, int64_t offset, const std::string& path) {
    if (offset >= size_) return ok();  // nothing is written past the stored size
    // The check above keeps `size_ - offset` positive here; bytes beyond the stored size are cut
    // off.
    if (static_cast<int64_t>(data.size()) > size_ - offset) data = data.first(size_ - offset);
    size_t i = 0;
    while (i < data.size()) {
      const int64_t at = offset + static_cast<int64_t>(i);
      // Pieces end at block boundaries of the file, not of the buffer: at offset 5000 with
      // 4096-byte blocks, the first piece is at most 3192 bytes.
      const size_t toBoundary = block_ - static_cast<size_t>(at % static_cast<int64_t>(block_));
      const size_t n = std::min(toBoundary, data.size() - i);
      if (allZero(data.data() + i, n)) {
        OSTREL_TRY(flush(path));
      } else {
        if (runLength_ == 0) {
          run_ = data.data() + i;
          runOffset_ = at;
        }
        runLength_ += n;
      }
      i += n;
    }
    // run_ points into `data`, which belongs to the caller, so no run may stay pending after this
    // call.
    return flush(path);
  }

  // Extends the file over a trailing hole.
  Status end(const std::string& path) {
    // If a 10000-byte file ends in 1808 zero bytes, written_ stops at 8192 and ftruncate supplies
    // the rest. An empty file needs nothing.
    if (written_ >= size_) return ok();
    if (::ftruncate(fd_, size_) != 0) {
      return std::unexpected(writeError("写入", path, reason("Write failed")));
    }
    return ok();
  }

 private:
  Status flush(const std::string& path) {
    while (runLength_ > 0) {
      // pwrite may take fewer bytes than asked, so the run advances by what was written and the
      // loop goes on; an interrupted call is repeated.
      const ssize_t n = ::pwrite(fd_, run_, runLength_, runOffset_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(writeError("写入", path, reason("Write failed")));
      }
      run_ += n;
      runOffset_ += n;
      runLength_ -= static_cast<size_t>(n);
      written_ = std::max(written_, runOffset_);
    }
    return ok();
  }

  int fd_;
  size_t block_;
  int64_t size_;
  int64_t written_ = 0;  // the end of the last byte written
  // The pending run, contiguous both in the caller's buffer and in the file; runLength_ 0 means
  // there is none.
  const char* run_ = nullptr;
  int64_t runOffset_ = 0;
  size_t runLength_ = 0;
};

Result<std::unique_ptr<DiskWriter>> DiskWriter::create(std::string root) {
  auto chain = DirectoryChain::open(root);
  if (!chain) return std::unexpected(writeError("打开", root, chain.error().message()));
  struct stat st {};
  if (::fstat(chain->root(), &st) != 0) {
    return std::unexpected(writeError("打开", root, reason("fstat")));
  }
  // The lower bound keeps the block size from being zero, by which FileContent::add would divide;
  // 4096 stays as it is, and 4 MiB becomes 1 MiB.
  const size_t block = std::clamp<size_t>(static_cast<size_t>(st.st_blksize), 512, 1 << 20);
  // Taken once, so that all entries lacking one of their two times get the same substitute.
  const time_t start = absl::ToTimeT(currentTime());
  return std::unique_ptr<DiskWriter>(
      new DiskWriter(std::move(root), std::move(*chain), block, start));
}

// Does not run finish(): directories still waiting for it keep their temporary mode and times.
DiskWriter::~DiskWriter() = default;

Status DiskWriter::write(TarStream& tar, const TarEntry& entry) {
  // Must come first, as front() below needs a path that is not empty.
  if (entry.path.empty()) return ok();  // the restored directory itself
  if (entry.path.front() == '/') {
    return std::unexpected(writeError("创建", entry.path, "不写入绝对路径"));
  }
  // Asked before the type, because libarchive can report a hard link as a regular file, and the
  // switch would then write it as one.
  if (archive_entry_hardlink(entry.entry) != nullptr) {
    return std::unexpected(writeError("创建", entry.path, "不写入硬链接"));
  }
  switch (archive_entry_filetype(entry.entry)) {
    case AE_IFREG:
      return writeFile(tar, entry.entry, entry.path, entry.size);
    case AE_IFDIR:
      return makeDirectory(entry.entry, entry.path);
    case AE_IFLNK:
      return makeSymlink(entry.entry, entry.path);
    case AE_IFIFO:
      return makeFifo(entry.entry, entry.path);
    default:
      return std::unexpected(writeError("创建", entry.path, "不是可以写入的条目"));
  }
}

Status DiskWriter::writeDirectory(archive_entry* dir, const std::string& path) {
  return makeDirectory(dir, path);
}

// The stored mode; set-user-ID and set-group-ID only where the file's owner
// and group (the restoring user's, or the directory's group) are the stored
// ones, as tar does for a user who does not restore owners.
mode_t DiskWriter::modeFor(archive_entry* e, int fd) const {
  // A stored 04755 becomes 0755 when the new file's owner differs from the stored one. If the
  // owner cannot be read, both special bits are dropped.
  mode_t mode = archive_entry_mode(e) & 07777;
  if ((mode & (S_ISUID | S_ISGID)) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return mode & ~(S_ISUID | S_ISGID);
    if (static_cast<int64_t>(st.st_uid) != archive_entry_uid(e)) mode &= ~S_ISUID;
    if (static_cast<int64_t>(st.st_gid) != archive_entry_gid(e)) mode &= ~S_ISGID;
  }
  return mode;
}

// The access and modification times to set; none when the entry stores
// neither (the times of its making stay). One it lacks is the start's.
bool DiskWriter::timesFor(archive_entry* e, timespec times[2]) const {
  // With only a modification time stored, the access time becomes start_. On false `times` is left
  // unfilled, so callers test the result before using it.
  const bool atime = archive_entry_atime_is_set(e) != 0;
  const bool mtime = archive_entry_mtime_is_set(e) != 0;
  if (!atime && !mtime) return false;
  times[0] = atime ? timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)}
                   : timespec{start_, 0};
  times[1] = mtime ? timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)}
                   : timespec{start_, 0};
  return true;
}

Status DiskWriter::clearName(int dirFd, const std::string& name, const std::string& path) {
  // Looks at the name itself, so a symbolic link is removed and its target left alone. A name that
  // is already gone counts as cleared.
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return std::unexpected(writeError("创建", path, reason("fstatat")));
  }
  const bool dir = S_ISDIR(st.st_mode);
  // Without this chain_ could later hand out a descriptor of the removed directory. The parent's
  // level is kept, so dirFd stays valid.
  if (dir) chain_.forget(path);
  // Removes only an empty directory; one that still holds something makes the entry fail.
  if (::unlinkat(dirFd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(writeError("创建", path, reason(dir ? "无法删除已有的目录" : "无法删除已有的文件")));
  }
  return ok();
}

Status DiskWriter::makeDirectory(archive_entry* e, const std::string& path) {
  auto [parent, name] = splitPath(path);
  // The descriptor belongs to chain_ and lasts until its next at() call, so the method finishes
  // with it before asking for another. Missing parents are made on the way.
  auto dirFd = chain_.at(parent);
  if (!dirFd) return std::unexpected(writeError("创建", path, dirFd.error().message()));
  if (!isPlainName(name)) return std::unexpected(writeError("创建", path, "名称不安全"));
  // Mode 0700 lets entries be written inside even if the stored mode is, say, 0500; finish() sets
  // the stored one. The name may already exist because chain_ made it as a parent of an earlier
  // entry.
  if (::mkdirat(*dirFd, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(writeError("创建", path, reason("mkdirat")));
    struct stat st {};
    if (::fstatat(*dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(writeError("创建", path, reason("fstatat")));
    }
    if (!S_ISDIR(st.st_mode)) {  // a directory given again keeps what it holds
      OSTREL_TRY(clearName(*dirFd, name, path));
      if (::mkdirat(*dirFd, name.c_str(), 0700) != 0) {
        return std::unexpected(writeError("创建", path, reason("mkdirat")));
      }
    }
  }
  // A directory given again takes the later mode and keeps the first times.
  const mode_t mode = archive_entry_mode(e) & 07777;
  // The index stored is the place that push_back fills below. After "a" and "b", a second "a"
  // finds index 0 and changes only that fixup's mode.
  if (auto [it, added] = fixupIndex_.try_emplace(path, fixups_.size()); !added) {
    fixups_[it->second].mode = mode;
    return ok();
  }
  DirFixup fixup;
  fixup.path = path;
  fixup.mode = mode;
  // Copied now, since finish() works from fixups_ alone and has no entry to read.
  fixup.hasTimes = timesFor(e, fixup.times);
  fixups_.push_back(std::move(fixup));
  return ok();
}

Status DiskWriter::writeFile(TarStream& tar, archive_entry* e, const std::string& path,
                             int64_t size) {
  auto [parent, name] = splitPath(path);
  auto dirFd = chain_.at(parent);
  if (!dirFd) return std::unexpected(writeError("创建", path, dirFd.error().message()));
  if (!isPlainName(name)) return std::unexpected(writeError("创建", path, "名称不安全"));
  // O_EXCL and O_NOFOLLOW ensure that the file written is a new one, never an existing file or a
  // link's target.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(*dirFd, name.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == EEXIST) {
    OSTREL_TRY(clearName(*dirFd, name, path));
    fd = Fd(::openat(*dirFd, name.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return std::unexpected(writeError("创建", path, reason("openat")));
  FileContent content(fd.get(), blockSize_, size);
  // Each block carries its own offset, so gaps between blocks are never written and read back as
  // zeros.
  OSTREL_TRY(tar.readData([&](std::span<const char> block, int64_t offset) -> Status {
    return content.add(block, offset, path);
  }));
  OSTREL_TRY(content.end(path));
  // Mode follows the data, because writing to a file can clear its set-user-ID and set-group-ID
  // bits; times come after that, because writing also changes the modification time.
  if (::fchmod(fd.get(), modeFor(e, fd.get())) != 0) {
    return std::unexpected(writeError("完成", path, reason("fchmod")));
  }
  timespec times[2];
  if (timesFor(e, times) && ::futimens(fd.get(), times) != 0) {
    return std::unexpected(writeError("完成", path, reason("futimens")));
  }
  // Closed explicitly because some file systems report a failed write only at close, and the error
  // has to reach the caller.
  if (Status closed = fd.close(); !closed) {
    return std::unexpected(writeError("写入", path, "Write failed: " + closed.error().message()));
  }
  return ok();
}

Status DiskWriter::makeSymlink(archive_entry* e, const std::string& path) {
  const char* target = archive_entry_symlink(e);
  if (target == nullptr || *target == '\0') {
    return std::unexpected(writeError("创建", path, "符号链接没有目标"));
  }
  auto [parent, name] = splitPath(path);
  auto dirFd = chain_.at(parent);
  if (!dirFd) return std::unexpected(writeError("创建", path, dirFd.error().message()));
  if (!isPlainName(name)) return std::unexpected(writeError("创建", path, "名称不安全"));
  if (::symlinkat(target, *dirFd, name.c_str()) != 0) {
    if (errno != EEXIST) return std::unexpected(writeError("创建", path, reason("symlinkat")));
    OSTREL_TRY(clearName(*dirFd, name, path));
    if (::symlinkat(target, *dirFd, name.c_str()) != 0) {
      return std::unexpected(writeError("创建", path, reason("symlinkat")));
    }
  }
  if (setLinkModeAt(*dirFd, name.c_str(), archive_entry_mode(e) & 0777) != 0) {
    return std::unexpected(writeError("完成", path, reason("fchmodat")));
  }
  timespec times[2];
  // Sets the link's own times by name; following it would change the target, which may not even
  // exist.
  if (timesFor(e, times) && ::utimensat(*dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(writeError("完成", path, reason("utimensat")));
  }
  return ok();
}

Status DiskWriter::makeFifo(archive_entry* e, const std::string& path) {
  auto [parent, name] = splitPath(path);
  auto dirFd = chain_.at(parent);
  if (!dirFd) return std::unexpected(writeError("创建", path, dirFd.error().message()));
  if (!isPlainName(name)) return std::unexpected(writeError("创建", path, "名称不安全"));
  const std::string whole = root_ + "/" + path;
  if (makeFifoAt(*dirFd, name.c_str(), whole, 0600) != 0) {
    if (errno != EEXIST) return std::unexpected(writeError("创建", path, reason("mkfifo")));
    OSTREL_TRY(clearName(*dirFd, name, path));
    if (makeFifoAt(*dirFd, name.c_str(), whole, 0600) != 0) {
      return std::unexpected(writeError("创建", path, reason("mkfifo")));
    }
  }
  // Opened to read without waiting for a writer, never through a link.
  Fd fd(::openat(*dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(writeError("完成", path, reason("openat")));
  struct stat st {};
  // O_NOFOLLOW rules out a link but not another kind of file, so the type is confirmed before mode
  // and times are changed.
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return std::unexpected(writeError("完成", path, "不是刚创建的命名管道"));
  }
  if (::fchmod(fd.get(), modeFor(e, fd.get())) != 0) {
    return std::unexpected(writeError("完成", path, reason("fchmod")));
  }
  timespec times[2];
  if (timesFor(e, times) && ::futimens(fd.get(), times) != 0) {
    return std::unexpected(writeError("完成", path, reason("futimens")));
  }
  return ok();
}

// Deepest first (every name below a directory sorts after it), so that a
// directory's own time is set after everything in it is written and a mode
// without write access after its contents.
Status DiskWriter::finish() {
  // Sorting moves the fixups, so the stored indices would no longer match them.
  fixupIndex_.clear();
  std::sort(fixups_.begin(), fixups_.end(),
            [](const DirFixup& a, const DirFixup& b) { return a.path > b.path; });
  for (const DirFixup& fixup : fixups_) {
    // "a/b" comes before "a", so "a" still has its temporary mode while the chain passes through
    // it to open "a/b".
    auto fd = chain_.at(fixup.path);
    if (!fd) return std::unexpected(writeError("设置目录属性", fixup.path, fd.error().message()));
    if (fixup.hasTimes && ::futimens(*fd, fixup.times) != 0) {
      return std::unexpected(writeError("设置目录属性", fixup.path, reason("futimens")));
    }
    if (::fchmod(*fd, fixup.mode) != 0) {
      return std::unexpected(writeError("设置目录属性", fixup.path, reason("fchmod")));
    }
  }
  fixups_.clear();
  return ok();
}

}  // namespace ostrel
