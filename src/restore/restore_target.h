#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace ostrel {

// Where a restore goes, checked before anything is downloaded.
struct RestoreTarget {
  std::string Given;   // the directory as the user named it
  std::string Parent;  // its parent directory, with every link resolved
  std::string Name;    // its last element
  bool Exists = false;  // an empty directory is there already
  mode_t Mode = 0;      // that directory's mode
};

// Checks the directory to restore into: it must not exist or be an empty
// directory (not a link to one), and its parent must exist. Errors:
// "目标目录已存在且不为空: %s", "目标路径已存在且不是目录: %s",
// "目标目录的上级目录不存在: %s", "目标目录无效: %s".
Result<RestoreTarget> checkRestoreTarget(const std::string& dir);

// The hidden sibling a restore extracts into: "<dir>.partial-XXXXXX", made
// now with mode 0700 so that nobody else can enter it meanwhile. Removed
// with everything in it when the object goes out of scope, unless it has
// been put in place with commit().
class PartialDir {
 public:
  static Result<PartialDir> create(const RestoreTarget& target);
  PartialDir(PartialDir&& other) noexcept;
  PartialDir& operator=(PartialDir&&) = delete;
  PartialDir(const PartialDir&) = delete;
  ~PartialDir();

  // The absolute path, with no link in it.
  const std::string& path() const { return path_; }
  // Gives the directory the mode the target should have and renames it
  // into place. Fails, leaving the target as it was, when the target has
  // meanwhile become something else than a missing or empty directory.
  Status commit();

 private:
  PartialDir(RestoreTarget target, std::string path, mode_t mode)
      : target_(std::move(target)), path_(std::move(path)), mode_(mode) {}

  RestoreTarget target_;
  std::string path_;
  mode_t mode_ = 0;  // for the restored directory
  bool done_ = false;
};

// Removes a directory tree written by a restore, first giving every
// directory in it owner access (a restored read-only directory would
// otherwise keep its contents). Links are never followed.
Status removeRestoredTree(const std::string& path);

}  // namespace ostrel
