#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "restore/backup_list.h"
#include "restore/entry_rules.h"

namespace ostrel {
namespace {

using Kind = ArchivedEntry::Kind;

ArchivedEntry entry(std::string path, Kind kind, std::string target = "", bool hard = false) {
  ArchivedEntry e;
  e.Path = std::move(path);
  e.EntryKind = kind;
  e.LinkTarget = std::move(target);
  e.HardLink = hard;
  return e;
}

TEST(EntryRules, WhatARestoreWritesAndWhatItRefuses) {
  struct Case {
    ArchivedEntry entry;
    std::string path;  // "!" when refused
  };
  const Case cases[] = {
      {entry("docs/", Kind::Directory), "docs"},
      {entry("./docs//a.txt", Kind::File), "docs/a.txt"},
      {entry("./", Kind::Directory), ""},
      {entry("报告 2024.md", Kind::File), "报告 2024.md"},
      {entry("a/link", Kind::Symlink, "b/target"), "a/link"},
      {entry("a/link", Kind::Symlink, "../sibling"), "a/link"},
      {entry("a/b/link", Kind::Symlink, "./../../c"), "a/b/link"},
      {entry("", Kind::File), "!"},
      {entry(".", Kind::File), "!"},
      {entry("/etc/passwd", Kind::File), "!"},
      {entry("../escape", Kind::File), "!"},
      {entry("a/../../escape", Kind::File), "!"},
      {entry("a/..", Kind::Directory), "!"},
      {entry("dev/null", Kind::Other), "!"},
      {entry("hard", Kind::File, "", true), "!"},
      {entry("link", Kind::Symlink, "/etc/passwd"), "!"},
      {entry("link", Kind::Symlink, "../outside"), "!"},
      {entry("a/link", Kind::Symlink, "../../outside"), "!"},
      {entry("a/link", Kind::Symlink, "b/../../../outside"), "!"},
      {entry("link", Kind::Symlink, ""), "!"},
      {entry(".", Kind::Symlink, "a"), "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.Path + " -> " + c.entry.LinkTarget);
    auto checked = checkArchivedEntry(c.entry);
    if (c.path == "!") {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().message().starts_with("备份中的条目不安全，拒绝恢复: "))
          << checked.error().message();
    } else {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, c.path);
    }
  }
}

TEST(EntryRules, NothingIsWrittenThroughALinkTheArchiveMade) {
  LinkedPaths links;
  links.add("a/link");
  for (const char* path : {"a/link2/x", "a/linked", "a", "b/a/link/x", "a/link"}) {
    EXPECT_TRUE(links.check(path)) << path;
  }
  for (const char* path : {"a/link/x", "a/link/x/y"}) {
    ASSERT_FALSE(links.check(path)) << path;
    EXPECT_EQ(links.check(path).error().message(),
              std::string("备份中的条目不安全，拒绝恢复: ") + path + " (路径经过符号链接 a/link)");
  }
}

TEST(BackupList, NamesLinesAndSelection) {
  for (const char* name : {"backup-20250103-090507.tar.zst", "old/backup-20250103-090507.tar.zst"}) {
    EXPECT_TRUE(isBackupName(name)) << name;
  }
  for (const char* name : {"latest", "backup-2025-01-03.tar.zst", "backup-20251303-090507.tar.zst",
                           "backup-20250103-090507.tar.gz", "x", ""}) {
    EXPECT_FALSE(isBackupName(name)) << name;
  }

  auto at = [](int64_t unix) { return absl::FromUnixSeconds(unix); };
  const std::vector<StoredBackup> backups = {
      {"b/backup-20250103-090507.tar.zst", "backup-20250103-090507.tar.zst", at(1735895107),
       1215000000},
      {"b/backup-20241231-235959.tar.zst", "backup-20241231-235959.tar.zst", at(1735689599), 9},
      {"b/x/backup-20240101-000000.tar.zst", "x/backup-20240101-000000.tar.zst", at(1704067200),
       -1},
  };
  EXPECT_EQ(backupListLines(backups),
            (std::vector<std::string>{
                "backup-20250103-090507.tar.zst    2025-01-03 09:05:07  1.2 GB  *",
                "backup-20241231-235959.tar.zst    2024-12-31 23:59:59     9 B",
                "x/backup-20240101-000000.tar.zst  2024-01-01 00:00:00       -",
            }));

  EXPECT_EQ(selectBackup(backups, "latest", "b/")->Key, "b/backup-20250103-090507.tar.zst");
  EXPECT_EQ(selectBackup(backups, "x/backup-20240101-000000.tar.zst", "b/")->Key,
            "b/x/backup-20240101-000000.tar.zst");
  EXPECT_EQ(selectBackup(backups, "backup-20200101-000000.tar.zst", "b/").error().message(),
            "找不到备份: b/backup-20200101-000000.tar.zst");
  EXPECT_EQ(selectBackup({}, "latest", "b/").error().message(), "COS 上没有备份 (前缀 b/)");

  // A damaged object is marked, and latest is the newest good backup; one
  // named explicitly is still found.
  std::vector<StoredBackup> marked = backups;
  markDamaged(marked, {"b/backup-20250103-090507.tar.zst", "b/not-listed"});
  EXPECT_EQ(backupListLines(marked),
            (std::vector<std::string>{
                "backup-20250103-090507.tar.zst    2025-01-03 09:05:07  1.2 GB  ⚠️ 已损坏",
                "backup-20241231-235959.tar.zst    2024-12-31 23:59:59     9 B  *",
                "x/backup-20240101-000000.tar.zst  2024-01-01 00:00:00       -",
            }));
  EXPECT_EQ(selectBackup(marked, "latest", "b/")->Key, "b/backup-20241231-235959.tar.zst");
  EXPECT_EQ(selectBackup(marked, "backup-20250103-090507.tar.zst", "b/")->Key,
            "b/backup-20250103-090507.tar.zst");
  markDamaged(marked, {marked[0].Key, marked[1].Key, marked[2].Key});
  EXPECT_EQ(selectBackup(marked, "latest", "b/").error().message(),
            "COS 上没有完好的备份 (前缀 b/)");
}

}  // namespace
}  // namespace ostrel
