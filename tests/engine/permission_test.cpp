// Entries the archiver may not read. Tests run as root, who reads anything,
// so the archiver runs as the unprivileged user 65534 in these cases.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"

#include "archive_checks.h"
#include "core/fs.h"
#include "engine/archive.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Root's files with these modes are closed to the probe once it runs as
// 65534; an unprivileged test run is closed out by the modes alone.
ProbeOptions asUnprivilegedUser() {
  ProbeOptions o;
  if (::geteuid() == 0) o.uid = 65534;
  return o;
}

// A tree the unprivileged user may walk and write its logs and archive in.
void openToEveryone(const TempDir& t) {
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  makeDir(t / "src");
}

TEST(Permissions, AnUnreadableFileIsSkippedAndTheRestArchived) {
  TempDir t;
  openToEveryone(t);
  writeTextFile(t / "src/a.txt", "first\n");
  writeTextFile(t / "src/b.txt", "secret\n", 0600);
  writeTextFile(t / "src/c.txt", "last\n");

  // The writer reading every file itself, and readers reading ahead of it.
  for (int readers : {1, 8}) {
    SCOPED_TRACE(readers);
    ProbeOptions options = asUnprivilegedUser();
    options.readers = readers;
    auto run = runCompress(t.path(), "src", "out.tar.zst", options);
    ASSERT_THAT(run.result, ::testing::StartsWith("ok ")) << run.rawOut;
    EXPECT_THAT(run.logs,
                ::testing::IsSupersetOf({
                    LogLine{"warn",
                            "跳过文件处理错误: src/b.txt (错误: 打开文件失败: open src/b.txt: "
                            "Permission denied)"},
                    LogLine{"backup", "文件处理统计: 成功 3 个，跳过 1 个"},
                    LogLine{"warn", "备份过程中跳过了 1 个有问题的文件，请检查上述警告信息"},
                }));
    EXPECT_EQ(run.unreadableCount, 1);
    EXPECT_THAT(run.unreadable,
                ElementsAre(Pair("src/b.txt", "打开文件失败: open src/b.txt: Permission denied")));
    verifyArchive(t / "out.tar.zst");
    EXPECT_THAT(archiveNames(t / "out.tar.zst"), ElementsAre("a.txt", "c.txt"));
    makeDir(t / "out");
    extractArchive(t / "out.tar.zst", t / "out");
    EXPECT_EQ(readTextFile(t / "out/c.txt"), "last\n");
    ASSERT_TRUE(removeAll(t / "out"));
  }
}

// However many there are, the result names the first ones in walk order,
// whatever order the readers read them in.
TEST(Permissions, TheFirstUnreadableEntriesAreNamedInWalkOrder) {
  TempDir t;
  openToEveryone(t);
  writeTextFile(t / "src/readable.txt", "x\n");
  const int kFiles = static_cast<int>(kListedUnreadable) + 5;
  for (int i = 0; i < kFiles; ++i) {
    writeTextFile(t / absl::StrFormat("src/f%02d", i), "secret\n", 0600);
  }
  auto run = runCompress(t.path(), "src", "out.tar.zst", asUnprivilegedUser());
  ASSERT_THAT(run.result, ::testing::StartsWith("ok ")) << run.rawOut;
  EXPECT_EQ(run.unreadableCount, kFiles);
  std::vector<std::pair<std::string, std::string>> want;
  for (size_t i = 0; i < kListedUnreadable; ++i) {
    const std::string path = absl::StrFormat("src/f%02d", i);
    want.emplace_back(path, "打开文件失败: open " + path + ": Permission denied");
  }
  EXPECT_EQ(run.unreadable, want);
  EXPECT_THAT(archiveNames(t / "out.tar.zst"), ElementsAre("readable.txt"));
}

TEST(Permissions, AnUnreadableDirectoryFailsTheSizePass) {
  TempDir t;
  openToEveryone(t);
  writeTextFile(t / "src/a.txt", "first\n");
  makeDir(t / "src/deep/locked", 0700);
  writeTextFile(t / "src/deep/locked/x", "x\n");

  auto size = runSize(t.path(), "src", asUnprivilegedUser());
  EXPECT_EQ(size.result, "error generic open src/deep/locked: Permission denied");
  EXPECT_TRUE(size.logs.empty()) << size.rawOut;  // the size pass logs nothing

  auto run = runCompress(t.path(), "src", "out.tar.zst", asUnprivilegedUser());
  EXPECT_EQ(run.result,
            "error generic 计算源目录大小失败: open src/deep/locked: Permission denied");
  EXPECT_FALSE(pathExists(t / "out.tar.zst"));
}

}  // namespace
}  // namespace ostrel::testing
