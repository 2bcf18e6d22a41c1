#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"

namespace ostrel {

// The directories on the way to the entries being written, held open from
// the restore's root down, so that every name is opened relative to its
// parent's descriptor and never through a symbolic link, "..", or an
// absolute name. Entries come in tar order, so the directory wanted is
// almost always the one held last or one near it.
class DirectoryChain {
 public:
  // `root`: an existing directory, opened once without following a link.
  static Result<DirectoryChain> open(const std::string& root);

  // The descriptor of `dir` below the root ("" for the root itself, "a/b"),
  // valid until the next call. A missing directory on the way is made (mode
  // 0777 less the umask, as for a parent the archive does not list); a name
  // that is a link or not a directory fails (ELOOP, ENOTDIR), and so does a
  // name that is empty, "." or "..". The error names the directory.
  Result<int> at(std::string_view dir);
  // Lets go of what is held of `dir` and below: it is about to be removed.
  void forget(std::string_view dir);
  int root() const { return root_.get(); }

 private:
  struct Level {
    std::string name;
    Fd fd;  // closed for the first levels of a very deep chain
  };
  explicit DirectoryChain(Fd root) : root_(std::move(root)) {}
  void closeOldest();

  Fd root_;
  std::vector<Level> levels_;
  size_t open_ = 0;  // levels whose descriptor is held
};

// Whether `name` is one element that may be created in a directory: not
// empty, not "." or "..", no "/".
bool isPlainName(std::string_view name);

}  // namespace ostrel
