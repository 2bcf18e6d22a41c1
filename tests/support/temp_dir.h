#pragma once

#include <set>
#include <string>
#include <string_view>

namespace ostrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Changes the working directory for the scope of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// Small file helpers for fixtures; they fail the current test on error.
void writeTextFile(const std::string& path, std::string_view content, int mode = 0644);
std::string readTextFile(const std::string& path);
bool pathExists(const std::string& path);
// Every path below `root`, relative to it.
std::set<std::string> treeOf(const std::string& root);

}  // namespace ostrel::testing
