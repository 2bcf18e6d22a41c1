#include "restore/directory_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace ostrel {
namespace {

// Enough for any tree a person keeps, well under the limit of open files;
// a deeper chain closes its first levels and opens them again when needed.
constexpr size_t kMaxOpen = 64;

// The next element of `path` from `pos` on; `pos` moves past it.
std::string_view nextElement(std::string_view path, size_t& pos) {
  const size_t slash = path.find('/', pos);
  const size_t end = slash == std::string_view::npos ? path.size() : slash;
  std::string_view part = path.substr(pos, end - pos);
  pos = end + 1;
  return part;
}

}  // namespace

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<DirectoryChain> DirectoryChain::open(const std::string& root) {
  Fd fd(openDirAt(AT_FDCWD, root.c_str()));
  if (!fd.valid()) return std::unexpected(systemError("打开目录 " + root));
  return DirectoryChain(std::move(fd));
}

Result<int> DirectoryChain::at(std::string_view dir) {
  // How much of the chain held is on the way to `dir`.
  size_t pos = 0;
  size_t kept = 0;
  while (pos <= dir.size() && !dir.empty() && kept < levels_.size()) {
    size_t next = pos;
    if (nextElement(dir, next) != levels_[kept].name) break;
    pos = next;
    ++kept;
  }
  // Closed levels are the first ones: from a closed one, start at the root.
  if (kept > 0 && !levels_[kept - 1].fd.valid()) {
    kept = 0;
    pos = 0;
  }
  while (levels_.size() > kept) {
    if (levels_.back().fd.valid()) --open_;
    levels_.pop_back();
  }
  while (pos <= dir.size() && !dir.empty()) {
    const std::string name(nextElement(dir, pos));
    const std::string shown(dir.substr(0, pos - 1));  // up to this element
    if (!isPlainName(name)) return std::unexpected(systemError("打开目录 " + shown, EINVAL));
    const int parent = levels_.empty() ? root_.get() : levels_.back().fd.get();
    int fd = openDirAt(parent, name.c_str());
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(systemError("创建目录 " + shown));
      }
      fd = openDirAt(parent, name.c_str());
    }
    if (fd < 0) return std::unexpected(systemError("打开目录 " + shown));
    levels_.push_back(Level{name, Fd(fd)});
    if (++open_ > kMaxOpen) closeOldest();
  }
  return levels_.empty() ? root_.get() : levels_.back().fd.get();
}

void DirectoryChain::closeOldest() {
  for (Level& level : levels_) {
    if (level.fd.valid()) {
      level.fd.reset();
      --open_;
      return;
    }
  }
}

void DirectoryChain::forget(std::string_view dir) {
  size_t pos = 0;
  size_t depth = 0;
  while (pos <= dir.size()) {
    if (depth == levels_.size() || nextElement(dir, pos) != levels_[depth].name) return;
    ++depth;
  }
  // `dir` is held as the level depth - 1: let it and those below it go.
  while (levels_.size() >= depth && !levels_.empty()) {
    if (levels_.back().fd.valid()) --open_;
    levels_.pop_back();
  }
}

}  // namespace ostrel
