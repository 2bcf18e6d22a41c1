/*
 * Gives tests a directory and files of their own and puts things back afterwards. The constructors
 * create a uniquely named directory or switch the working directory, and their destructors undo
 * that and ignore errors. The write and read helpers record problems as gtest failures rather than
 * throwing.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "gtest/gtest.h"

namespace ostrel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in this buffer, so templ then
  // holds the real name.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // Give back permissions a test may have taken away, so the tree can go.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
  (void)removeAll(path_);
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
  if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

ScopedChdir::~ScopedChdir() {
  if (!old_.empty()) (void)::chdir(old_.c_str());
}

void writeTextFile(const std::string& path, std::string_view content, int mode) {
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_TRUE(writeAll(fd->get(), content).has_value());
  ::fchmod(fd->get(), static_cast<mode_t>(mode));
}

std::string readTextFile(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  // An error ends the walk without a test failure; a missing root gives an empty set.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

}  // namespace ostrel::testing
