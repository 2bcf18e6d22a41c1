// The walk's listed directories held open for their entries: entries are
// looked up in the directory that was listed, and a walk never holds more
// than its share of the process's open files, however wide or deep the tree
// and however far the readers run ahead.
#include "engine/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "absl/strings/str_format.h"
#include "engine/read_ahead.h"
#include "engine/tar_entry.h"
#include "fixture_tree.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::makeDir;
using testing::makeLink;
using testing::TempDir;
using testing::writeTextFile;

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string contentOf(const DirEntry& d) {
  const int fd = d.open(O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open failed";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
}

// A directory swapped for a link to somewhere else after it was listed: its
// entries still come from the directory that was listed, not through the
// link (the path alone would follow it).
TEST(Walk, EntriesAreLookedUpInTheDirectoryThatWasListed) {
  TempDir t;
  makeDir(t / "src/a");
  writeTextFile(t / "src/a/1-first", "first");
  writeTextFile(t / "src/a/2-second", "listed");
  makeDir(t / "elsewhere");
  writeTextFile(t / "elsewhere/2-second", "not below the source");

  std::map<std::string, std::string> seen;
  walkTree(t / "src", [&](const std::string& path, const DirEntry* d, const Error* err) {
    EXPECT_EQ(err, nullptr) << err->message();
    if (d == nullptr || !d->isRegular()) return true;
    if (d->name() == "1-first") {
      EXPECT_EQ(::rename((t / "src/a").c_str(), (t / "src/a-moved").c_str()), 0);
      makeLink(t / "elsewhere", t / "src/a");
    }
    auto info = d->info();
    EXPECT_TRUE(info.has_value()) << path;
    seen[path] = contentOf(*d);
    return true;
  });
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{t / "src/a/1-first", "first"},
                                                       {t / "src/a/2-second", "listed"}}));
}

// What the files of the tree below hold: "bottom", or the number of their
// directory "wNNN".
std::string expectedContent(const std::string& path) {
  if (path.ends_with("/bottom")) return "bottom";
  const size_t at = path.rfind("/w");
  return at == std::string::npos ? "?" : std::to_string(std::stoi(path.substr(at + 2, 3)));
}

// A tree deeper and wider than the directories a walk may hold: the walk
// down 100 levels and the readers ahead in 300 small directories see every
// entry (beyond the limit by path), and the process never has more than the
// limit open for them.
TEST(Walk, HoldsNoMoreDirectoriesOpenThanItsLimit) {
  TempDir t;
  std::string deep = t / "src/deep";
  for (int i = 0; i < 100; ++i) deep += "/d";
  makeDir(deep);
  writeTextFile(deep + "/bottom", "bottom");
  int files = 1;
  for (int i = 0; i < 300; ++i) {
    const std::string dir = absl::StrFormat("%s/wide/w%03d", t / "src", i);
    makeDir(dir);
    writeTextFile(dir + "/f", std::to_string(i));
    ++files;
  }

  const int before = openDescriptors();
  int most = before;
  int regular = 0;
  int visited = 0;
  ReadAheadLimits limits;
  limits.readers = 4;
  walkTreeReadingAhead(t / "src", limits,
                       [&](const std::string& path, const DirEntry* d, const Error* err,
                           const FileContent* content) {
                         EXPECT_EQ(err, nullptr) << path << ": " << err->message();
                         if (++visited % 7 == 0) most = std::max(most, openDescriptors());
                         if (d == nullptr || !d->isRegular()) return true;
                         ++regular;
                         // Read ahead, or left to the writer when its turn came first.
                         std::string got = contentOf(*d);
                         if (content != nullptr) {
                           EXPECT_FALSE(content->openError) << content->openError->message();
                           got = std::string(content->data.begin(), content->data.end());
                         }
                         EXPECT_EQ(got, expectedContent(path));
                         return true;
                       });
  EXPECT_EQ(regular, files);
  // The limit, the readers' open files, the listing under way and the
  // directory descriptor opendir's own listing of /proc/self/fd takes.
  EXPECT_LE(most - before, DirLister::kHeldDirs + limits.readers + 2);
  EXPECT_GT(most - before, DirLister::kHeldDirs / 2) << "the directories are not held";
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace ostrel
