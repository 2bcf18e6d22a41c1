#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "util/directory.h"
#include "util/io.h"

namespace ostrel {

Status Fd::close() {
  if (fd_ < 0) return ok();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(systemError("close"));
  return ok();
}

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(systemError("open " + path));
  return Fd(fd);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary name stays in the same directory, so the rename is atomic;
  // O_EXCL keeps it from following a planted link. The process id keeps two
  // writers apart.
  const std::string staging = path + ".tmp-" + std::to_string(::getpid());
  (void)::unlink(staging.c_str());
  Fd fd = OSTREL_TRY(openFile(staging, O_WRONLY | O_CREAT | O_EXCL, mode));
  Status written = writeAll(fd.get(), data);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(systemError("sync " + staging));
  if (written) written = fd.close();
  if (written && ::rename(staging.c_str(), path.c_str()) != 0) {
    written = std::unexpected(systemError("rename " + staging + " " + path));
  }
  if (!written) (void)::unlink(staging.c_str());
  return written;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // A named pipe must not hold the open until someone writes to it.
  auto fd = OSTREL_TRY(openFile(path, O_RDONLY | O_NONBLOCK));
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) {
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = readRetrying(fd.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(systemError("read " + path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) {
      return std::unexpected(
          Error("read " + path + ": file too large (over " + std::to_string(maxBytes) + " bytes)"));
    }
  }
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return std::unexpected(systemError("mkdir " + path, ENOTDIR));
  }
  // Create the parents first, then this one.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) OSTREL_TRY(makeDirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return std::unexpected(systemError("mkdir " + path, err));
  }
  return ok();
}

int openDirAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// The names in an open directory, "." and ".." left out. Reads through a
// duplicate so that `dirFd` stays usable.
Result<std::vector<std::string>> listNames(int dirFd, const std::string& path) {
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(systemError("fcntl " + path));
  Directory dir = Directory::adopt(dup);
  if (!dir.valid()) return std::unexpected(systemError("fdopendir " + path, dir.error()));
  dir.rewind();
  std::vector<std::string> names;
  for (DirItem item; dir.next(item);) names.emplace_back(item.name);
  if (dir.error() != 0) return std::unexpected(systemError("readdir " + path, dir.error()));
  return names;
}

// One directory being emptied: its descriptor, its path for error texts,
// and the names still to remove.
struct Level {
  Fd fd;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
};

Result<Level> listLevel(Fd fd, std::string path) {
  auto names = OSTREL_TRY(listNames(fd.get(), path));
  return Level{std::move(fd), std::move(path), std::move(names)};
}

// Removes one entry of an open directory. A file or link goes at once; for a
// directory the returned level is to be emptied first. Whatever the entry
// is, it is only ever reached through `dirFd`: an entry swapped for a
// symbolic link is removed as the link, never followed.
Result<std::optional<Level>> removeEntry(int dirFd, const std::string& name,
                                         const std::string& path) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  const int unlinkErr = errno;
  // Linux says EISDIR for a directory, other systems EPERM.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) {
    return std::unexpected(systemError("unlinkat " + path, unlinkErr));
  }
  Fd fd(openDirAt(dirFd, name.c_str()));
  if (!fd.valid()) {
    const int openErr = errno;
    if (openErr == ENOENT) return std::nullopt;
    // Not a directory after all: the unlink error was the real one.
    if (openErr == ENOTDIR || openErr == ELOOP) {
      return std::unexpected(systemError("unlinkat " + path, unlinkErr));
    }
    // An empty directory that cannot be listed may still be removable.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
    return std::unexpected(systemError("openat " + path, openErr));
  }
  return std::optional<Level>(OSTREL_TRY(listLevel(std::move(fd), path)));
}

}  // namespace

Status removeAll(const std::string& path) {
  // The top: a directory is opened without following a link; anything else
  // (a link to a directory included) is removed itself.
  Fd topFd(openDirAt(AT_FDCWD, path.c_str()));
  if (!topFd.valid()) {
    const int openErr = errno;
    if (openErr == ENOENT) return ok();
    if (openErr != ENOTDIR && openErr != ELOOP) {
      // An empty directory that cannot be listed may still be removable.
      if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0) return ok();
      return std::unexpected(systemError("openat " + path, openErr));
    }
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(systemError("unlinkat " + path));
    }
    return ok();
  }
  // Depth first without recursion: one open descriptor per level, so a deep
  // tree ends in an error rather than a crash.
  std::vector<Level> stack;
  stack.push_back(OSTREL_TRY(listLevel(std::move(topFd), path)));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      const std::string childPath = level.path + "/" + name;
      auto child = OSTREL_TRY(removeEntry(level.fd.get(), name, childPath));
      if (child) stack.push_back(std::move(*child));
      continue;
    }
    // Emptied: remove it from its parent.
    const std::string donePath = std::move(level.path);
    stack.pop_back();
    const int parentFd = stack.empty() ? AT_FDCWD : stack.back().fd.get();
    const std::string name = stack.empty() ? path : stack.back().names[stack.back().next - 1];
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(systemError("unlinkat " + donePath));
    }
  }
  return ok();
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(systemError("getcwd"));
  return joinPath(buf, path);
}

}  // namespace ostrel
