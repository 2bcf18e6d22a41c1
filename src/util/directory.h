#pragma once

#include <dirent.h>

#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

// One entry of a directory listing: its name and its type as the listing
// gives it (a DT_* value; DT_UNKNOWN where the file system leaves the type
// to a stat of its own). The name, ended by a NUL for the *at(2) calls,
// lives until the next read.
struct DirItem {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};

// An open directory being listed, closed when it goes out of scope. A
// failed open or read leaves the system's error number in error().
class Directory {
 public:
  // opendir(3) of `path`.
  static Directory open(const std::string& path);
  // Lists the directory open as `fd` (fdopendir(3)), which it then owns: it
  // is closed with the listing, or at once when the listing cannot start.
  static Directory adopt(int fd);

  Directory(Directory&& other) noexcept
      : dir_(std::exchange(other.dir_, nullptr)), error_(other.error_) {}
  Directory& operator=(Directory&&) = delete;
  Directory(const Directory&) = delete;
  ~Directory();

  bool valid() const { return dir_ != nullptr; }
  int error() const { return error_; }
  // The descriptor of the open directory, for the *at(2) calls on its names.
  int fd() const;
  // Lists from the start again.
  void rewind();

  // The next entry but "." and ".."; false at the end of the listing or on
  // an error (then error() is not 0).
  bool next(DirItem& item);

 private:
  Directory(DIR* dir, int error) : dir_(dir), error_(error) {}

  DIR* dir_;
  int error_;
};

}  // namespace ostrel
