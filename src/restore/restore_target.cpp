/*
 * Checks where a restore may go and builds it beside that place. checkRestoreTarget() accepts a
 * missing or empty directory and records its resolved parent, name and mode. PartialDir::create()
 * makes a temporary sibling from that record, and commit() gives it the final mode and renames it
 * over the target. Until commit() succeeds, the destructor removes the tree.
 */
#include "restore/restore_target.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/fs.h"
#include "core/log.h"
#include "util/directory.h"

namespace ostrel {
namespace {

// Returns false when the directory cannot be opened, and then leaves `empty` untouched.
bool isEmptyDir(const std::string& path, bool& empty) {
  Directory d = Directory::open(path);
  if (!d.valid()) return false;
  DirItem item;
  empty = !d.next(item);
  return true;
}

// The mode a directory made now gets: 0777 less the file-creation mask, read
// by making one inside `parent` (so the process's mask is never changed).
mode_t newDirectoryMode(const std::string& parent) {
  // With a mask of 022 the probe comes out as 0755, with 077 as 0700. If it cannot be made or
  // read, 0755 is used.
  const std::string probe = parent + "/.mode-probe";
  if (::mkdir(probe.c_str(), 0777) != 0) return 0755;
  struct stat st {};
  const mode_t mode = ::lstat(probe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  ::rmdir(probe.c_str());
  return mode;
}

}  // namespace

Result<RestoreTarget> checkRestoreTarget(const std::string& dir) {
  auto absolute = absolutePath(dir);
  if (!absolute) return std::unexpected(Error::wrap("目标目录无效: %w", absolute.error()));
  RestoreTarget t;
  t.Given = dir;
  t.Name = baseName(*absolute);
  if (dir.empty() || *absolute == "/" || t.Name.empty() || t.Name == "." || t.Name == "..") {
    return std::unexpected(Error(absl::StrFormat("目标目录无效: %s", dir)));
  }
  // The part before the name: "/data/out" gives "/data/".
  const std::string parent = absolute->substr(0, absolute->size() - t.Name.size());
  char resolved[PATH_MAX];
  // Resolves symbolic links in the parent only. The last component is examined with lstat below,
  // so a link standing there is refused as not being a directory.
  if (::realpath(parent.empty() ? "/" : parent.c_str(), resolved) == nullptr) {
    return std::unexpected(Error(absl::StrFormat("目标目录的上级目录不存在: %s", dir)));
  }
  t.Parent = resolved;
  struct stat st {};
  const std::string full = (t.Parent == "/" ? "" : t.Parent) + "/" + t.Name;
  if (::lstat(full.c_str(), &st) != 0) {
    // A missing target is fine; Exists stays unset and create() works out a fresh mode.
    if (errno == ENOENT) return t;
    return std::unexpected(Error::wrap("检查目标目录失败: %w", systemError("lstat " + dir)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(Error(absl::StrFormat("目标路径已存在且不是目录: %s", dir)));
  }
  bool empty = false;
  if (!isEmptyDir(full, empty)) {
    return std::unexpected(Error::wrap("检查目标目录失败: %w", systemError("opendir " + dir)));
  }
  if (!empty) return std::unexpected(Error(absl::StrFormat("目标目录已存在且不为空: %s", dir)));
  t.Exists = true;
  // Kept so that the directory put in its place gets the same permissions.
  t.Mode = st.st_mode & 07777;
  return t;
}

Result<PartialDir> PartialDir::create(const RestoreTarget& target) {
  // mkdtemp replaces the X's in this string and makes the directory with mode 0700, so others
  // cannot look in during the restore. Sharing the target's parent is what lets commit() use a
  // plain rename.
  std::string path =
      (target.Parent == "/" ? "" : target.Parent) + "/" + target.Name + ".partial-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    return std::unexpected(Error::wrap("创建临时恢复目录失败: %w", systemError(path)));
  }
  const mode_t mode = target.Exists ? target.Mode : newDirectoryMode(path);
  return PartialDir(target, std::move(path), mode);
}

// The moved-from object is marked done, or its destructor would delete the tree that the new one
// owns.
PartialDir::PartialDir(PartialDir&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      done_(std::exchange(other.done_, true)) {}

PartialDir::~PartialDir() {
  if (done_) return;
  if (Status removed = removeRestoredTree(path_); !removed) {
    printLog("warn", absl::StrFormat("删除临时恢复目录失败: %s", removed.error().message()));
  }
}

Status PartialDir::commit() {
  // Done before the rename, so the directory never appears under its final name with the temporary
  // mode.
  if (::chmod(path_.c_str(), mode_) != 0) {
    return std::unexpected(Error::wrap("设置恢复目录权限失败: %w", systemError(path_)));
  }
  const std::string dest = (target_.Parent == "/" ? "" : target_.Parent) + "/" + target_.Name;
  // rename replaces a directory only if it is empty, so files put into the target since the check
  // make this fail and are not lost.
  if (::rename(path_.c_str(), dest.c_str()) != 0) {
    return std::unexpected(
        Error::wrap("把恢复的文件移到目标目录失败: %w", systemError(target_.Given)));
  }
  // Set only now, so that a failure above leaves the removal to the destructor.
  done_ = true;
  return ok();
}

Status removeRestoredTree(const std::string& path) {
  // First pass: opens up every directory, parents before children, as a child is reached only
  // through a readable parent.
  std::vector<std::string> dirs{path};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    struct stat st {};
    // lstat does not follow links, so a link to a directory is passed over and nothing outside the
    // tree is changed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A restored mode such as 0500 would keep the owner from deleting what is inside; it becomes
    // 0700.
    if ((st.st_mode & 0700) != 0700) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0700);
    Directory d = Directory::open(dir);
    for (DirItem item; d.next(item);) {
      // Some file systems give no entry type; those entries are queued too and sorted out by the
      // lstat above.
      if (item.type == DT_DIR || item.type == DT_UNKNOWN) {
        dirs.push_back(dir + "/" + std::string(item.name));
      }
    }
  }
  return removeAll(path);
}

}  // namespace ostrel
