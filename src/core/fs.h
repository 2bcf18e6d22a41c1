#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
// The lexical path helpers, which the file helpers take and give.
#include "util/path.h"

namespace ostrel {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the result (close errors matter for written files).
  Status close();
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with the error text "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Opens the directory `name` inside `dirFd` (AT_FDCWD: the working
// directory) without following a symbolic link in its place; -1 with errno
// on failure.
int openDirAt(int dirFd, const char* name);

// Writes all of `data`, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);

// Reads a whole file; one larger than maxBytes is refused rather than read
// into memory.
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Replaces the file at `path` with `data` as one step: written beside it
// under a temporary name (mode `mode`), synced, then renamed over it, so that
// a reader or a crash sees either the old content whole or the new.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and its missing parents with `mode`; an existing directory
// is no error, an existing non-directory is.
Status makeDirs(const std::string& path, mode_t mode);

// Removes `path` and everything below it; a missing path is no error.
Status removeAll(const std::string& path);

// Makes a path absolute against the current working directory and cleans it.
Result<std::string> absolutePath(std::string_view path);

}  // namespace ostrel
