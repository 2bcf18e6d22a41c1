// --list through the real binary: the backups under the prefix, newest first,
// across listing pages, with other keys left out.
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

// Keys under the prefix and beside it that are not backups.
const std::vector<std::string> kUnrelated = {
    "backup/notes.txt",
    "backup/backup-latest.tar.zst",
    "backup/backup-20251301-000000.tar.zst",
    "backup/backup-20250101-000000.tar.gz",
    "backup/folder/",
    "other/backup-20250101-000000.tar.zst",
    "backupbackup-20250101-000000.tar.zst",
};

TEST_F(RestoreTest, ListWithoutBackups) {
  cos_.seedKeys(kUnrelated);
  ProcessResult r = ostrel({"--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "COS 上没有备份（前缀 backup/）\n");
}

TEST_F(RestoreTest, ListWithOneBackup) {
  cos_.seedKeys(kUnrelated);
  cos_.putObject("backup/backup-20250103-090507.tar.zst", "12345");
  // The single-dash spelling is used here on purpose; the other tests of the listing use two
  // dashes.
  ProcessResult r = ostrel({"-list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "COS 上的备份（前缀 backup/，共 1 个，最新的标 *）:\n"
            "backup-20250103-090507.tar.zst  2025-01-03 09:05:07  5 B  *\n");
}

TEST_F(RestoreTest, ListOfManyBackupsSpansPagesNewestFirst) {
  std::vector<std::string> keys = kUnrelated;
  for (int i = 0; i < 1200; ++i) {
    // One a minute from 2024-05-01 00:00, in an order the listing must sort.
    const int m = (i * 7) % 1200;
    // 7 and 1200 share no factor, so m takes each value from 0 to 1199 exactly once. That stays
    // below the 1440 minutes of a day, so the day is 01 throughout and the newest, m = 1199, is
    // 19:59.
    keys.push_back(absl::StrFormat("backup/backup-202405%02d-%02d%02d00.tar.zst", 1 + m / 1440,
                                   m / 60 % 24, m % 60));
  }
  cos_.seedKeys(keys);
  ProcessResult r = ostrel({"--list"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = absl::StrSplit(r.out, '\n', absl::SkipEmpty());
  // One heading plus 1200 backups. An unrelated key that slipped in would raise the count, even
  // one that the fragments checked below do not cover.
  ASSERT_EQ(lines.size(), 1201u) << r.out.substr(0, 2000);
  EXPECT_EQ(lines[0], "COS 上的备份（前缀 backup/，共 1200 个，最新的标 *）:");
  EXPECT_EQ(lines[1], "backup-20240501-195900.tar.zst  2024-05-01 19:59:00  0 B  *");
  // Only the newest line carries the star; the second must end without it.
  EXPECT_EQ(lines[2], "backup-20240501-195800.tar.zst  2024-05-01 19:58:00  0 B");
  EXPECT_EQ(lines[1200], "backup-20240501-000000.tar.zst  2024-05-01 00:00:00  0 B");
  for (const char* unrelated : {"notes", "latest", "20251301", "tar.gz", "folder"}) {
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(unrelated)));
  }
  int pages = 0;
  // A GET without an object key is a listing request. The 1200 backups and the five unrelated keys
  // under the prefix make 1205 keys, which take two pages.
  for (const auto& g : cos_.requests("GET")) pages += g.key.empty() ? 1 : 0;
  EXPECT_EQ(pages, 2);
}

}  // namespace
}  // namespace ostrel::testing
