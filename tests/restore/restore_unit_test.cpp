/*
 * Checks the rules for restoring entries, listing backups and choosing paths by calling them
 * directly on values built in memory. An entry passes two stages: checkArchivedEntry judges it
 * alone and returns its cleaned path, and ArchiveTree::add then judges that path against the
 * entries added before it. The list tests follow one set of backups from printed lines to
 * selection, before and after some are marked damaged. The selection tests compile patterns, ask
 * about paths, and then ask which patterns chose nothing.
 */
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "restore/archive_tree.h"
#include "restore/backup_list.h"
#include "restore/entry_rules.h"
#include "restore/path_selection.h"

namespace ostrel {
namespace {

using Kind = ArchivedEntry::Kind;

// Builds an entry from just the fields these rules look at; the rest keep their defaults.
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
  // Paths are cleaned before they are returned: "./docs//a.txt" becomes "docs/a.txt", and the root
  // "./" becomes an empty path, which only a directory may have. ".." in an entry's own path is
  // refused even where "a/.." would end at the root. Link targets are followed from the link's
  // directory: "./../../c" in a/b climbs two levels to the root and stays inside, while
  // "../../outside" in a climbs one level too far. A target of 4095 characters is the longest
  // accepted.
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
      {entry("fifo", Kind::Fifo), "fifo"},
      {entry("dev/null", Kind::Device), "dev/null"},
      {entry("socket", Kind::Other), "!"},
      {entry(".", Kind::Fifo), "!"},
      {entry("hard", Kind::File, "", true), "!"},
      {entry("link", Kind::Symlink, "/etc/passwd"), "!"},
      {entry("link", Kind::Symlink, "../outside"), "!"},
      {entry("a/link", Kind::Symlink, "../../outside"), "!"},
      {entry("a/link", Kind::Symlink, "b/../../../outside"), "!"},
      {entry("link", Kind::Symlink, ""), "!"},
      {entry("link", Kind::Symlink, std::string(4095, 'x')), "link"},
      {entry("link", Kind::Symlink, std::string(4096, 'x')), "!"},
      {entry(".", Kind::Symlink, "a"), "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.Path + " -> " + c.entry.LinkTarget);
    auto checked = checkArchivedEntry(c.entry);
    if (c.path == "!") {
      ASSERT_FALSE(checked);
      // Every refusal opens with the same words, so the cause is whatever follows them.
      EXPECT_TRUE(checked.error().message().starts_with("备份中的条目不安全，拒绝恢复: "))
          << checked.error().message();
    } else {
      // Success is tested apart from the path, because an accepted root gives an empty string.
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, c.path);
    }
  }
}

TEST(EntryRules, NothingIsWrittenThroughALinkTheArchiveMade) {
  ArchiveTree tree;
  ASSERT_TRUE(tree.add("a/link", entry("a/link", Kind::Symlink, "x")));
  // Links are matched by whole path components from the root. "a/link2/x" and "a/linked" merely
  // share leading letters with "a/link", and "b/a/link/x" holds the same names below another
  // directory.
  for (const char* path : {"a/link2/x", "a/linked", "b/a/link/x"}) {
    EXPECT_TRUE(tree.add(path, entry(path, Kind::File))) << path;
  }
  // "a" already exists because a/link implied it; naming it as a directory afterwards is not a
  // conflict.
  EXPECT_TRUE(tree.add("a", entry("a/", Kind::Directory)));
  // The message names the link itself, a/link, however far below it the refused entry lies.
  for (const char* path : {"a/link/x", "a/link/x/y"}) {
    Status added = tree.add(path, entry(path, Kind::File));
    ASSERT_FALSE(added) << path;
    EXPECT_EQ(added.error().message(),
              std::string("备份中的条目不安全，拒绝恢复: ") + path + " (路径经过符号链接 a/link)");
  }
}

// Each archive is a list of entries; all but the last are laid out, and the
// last is refused with `why` (or laid out too when `why` is empty).
TEST(EntryRules, AnEntryIsJudgedByTheEntriesBeforeIt) {
  struct Case {
    const char* name;
    std::vector<ArchivedEntry> entries;
    std::string why;
  };
  // A link is resolved through the links already laid out, not just by its text. With a → ".", the
  // target "a/a/.." stays at the root twice and then climbs out, so b is refused. The reverse
  // order is covered too: b → "x/y/../.." ends at the root while x is unknown, but a later x → "."
  // would turn the same text into a climb outside. So a name an earlier link passed through can no
  // longer become a link, and x is refused as a name already taken.
  const Case cases[] = {
      {"a directory given twice", {entry("d", Kind::Directory), entry("d", Kind::Directory)}, ""},
      {"a file after a directory of its name",
       {entry("d", Kind::Directory), entry("d", Kind::File)}, "d (与前面的条目同名)"},
      {"a link after a directory of its name",
       {entry("d", Kind::Directory), entry("d/f", Kind::File), entry("d", Kind::Symlink, "e")},
       "d (与前面的条目同名)"},
      {"a file after an implied directory",
       {entry("d/f", Kind::File), entry("d", Kind::File)}, "d (与前面的条目同名)"},
      {"a file given twice", {entry("f", Kind::File), entry("f", Kind::File)},
       "f (与前面的条目同名)"},
      {"a device given twice", {entry("n", Kind::Device), entry("n", Kind::Fifo)},
       "n (与前面的条目同名)"},
      {"below a file", {entry("f", Kind::File), entry("f/g", Kind::File)},
       "f/g (上级路径 f 不是目录)"},
      {"below a named pipe", {entry("p", Kind::Fifo), entry("p/g", Kind::Directory)},
       "p/g (上级路径 p 不是目录)"},
      {"deep below a file beside directories held",
       {entry("a/b/c/d", Kind::File), entry("a/b/f", Kind::File), entry("a/b/f/x/y", Kind::File)},
       "a/b/f/x/y (上级路径 a/b/f 不是目录)"},
      {"deep through a link beside directories held",
       {entry("a/b/c/d", Kind::File), entry("a/l", Kind::Symlink, "b"),
        entry("a/l/c/x/y", Kind::File)},
       "a/l/c/x/y (路径经过符号链接 a/l)"},
      {"new directories below directories held",
       {entry("a/b/c/d", Kind::File), entry("a/b/x/y/z", Kind::File)}, ""},
      {"a file where a deep entry implied a directory",
       {entry("a/b/c/d", Kind::File), entry("a/b/x/y/z", Kind::File), entry("a/b/x", Kind::File)},
       "a/b/x (与前面的条目同名)"},
      {"a chain that leaves through a link to its directory",
       {entry("a", Kind::Symlink, "."), entry("b", Kind::Symlink, "a/a/..")},
       "b (符号链接指向恢复目录之外: a/a/..)"},
      {"a chain through a link in a subdirectory",
       {entry("s/a", Kind::Symlink, ".."), entry("s/b", Kind::Symlink, "a/s/a/../..")},
       "s/b (符号链接指向恢复目录之外: a/s/a/../..)"},
      {"a link made later where an earlier link climbs through",
       {entry("b", Kind::Symlink, "x/y/../.."), entry("x", Kind::Symlink, ".")},
       "x (与前面的条目同名)"},
      {"a link made later where an earlier link went down before it climbed",
       {entry("b", Kind::Symlink, "a/a/.."), entry("a", Kind::Symlink, ".")},
       "a (与前面的条目同名)"},
      {"a link made later where a followed link went",
       {entry("s/l2", Kind::Symlink, "x/y"), entry("s/l1", Kind::Symlink, "l2/../.."),
        entry("s/x", Kind::Symlink, "..")},
       "s/x (与前面的条目同名)"},
      {"links that lead to each other",
       {entry("p", Kind::Symlink, "q/x"), entry("q", Kind::Symlink, "p"),
        entry("r", Kind::Symlink, "q/..")},
       "r (符号链接的层数过多: q/..)"},
      {"a chain that stays inside",
       {entry("sub/f", Kind::File), entry("a", Kind::Symlink, "sub"),
        entry("b", Kind::Symlink, "a/../sub/f"), entry("sub/c", Kind::Symlink, "../a/f")},
       ""},
      {"a link to a sibling directory",
       {entry("x/l", Kind::Symlink, "../y"), entry("y/f", Kind::File)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree, since add remembers every accepted entry and the cases reuse
    // names such as "d" and "f".
    ArchiveTree tree;
    // All entries but the last must be accepted, so a mistake in a case's setup is not taken for
    // the expected refusal. Writing i + 1 avoids subtracting from an unsigned size; back() below
    // still requires at least one entry.
    for (size_t i = 0; i + 1 < c.entries.size(); ++i) {
      auto path = checkArchivedEntry(c.entries[i]);
      ASSERT_TRUE(path) << path.error().message();
      // The tree gets the cleaned path as the place and the original entry for its kind and link
      // target.
      ASSERT_TRUE(tree.add(*path, c.entries[i])) << c.entries[i].Path;
    }
    const ArchivedEntry& last = c.entries.back();
    auto path = checkArchivedEntry(last);
    // The last entry has to pass the check on its own as well, which proves that a refusal comes
    // from the entries before it.
    ASSERT_TRUE(path) << path.error().message();
    Status added = tree.add(*path, last);
    if (c.why.empty()) {
      EXPECT_TRUE(added) << added.error().message();
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message(), "备份中的条目不安全，拒绝恢复: " + c.why);
    }
  }
}

TEST(BackupList, NamesLinesAndSelection) {
  for (const char* name : {"backup-20250103-090507.tar.zst", "old/backup-20250103-090507.tar.zst"}) {
    EXPECT_TRUE(isBackupName(name)) << name;
  }
  // The shape of a name is not enough: "20251303" has eight digits but asks for month 13.
  for (const char* name : {"latest", "backup-2025-01-03.tar.zst", "backup-20251303-090507.tar.zst",
                           "backup-20250103-090507.tar.gz", "x", ""}) {
    EXPECT_FALSE(isBackupName(name)) << name;
  }

  auto at = [](int64_t unix) { return absl::FromUnixSeconds(unix); };
  // The backups are ordered newest first, and each time is the moment its name spells in UTC:
  // 1735895107 is 2025-01-03 09:05:07. The size -1 stands for an unknown size.
  const std::vector<StoredBackup> backups = {
      {"b/backup-20250103-090507.tar.zst", "backup-20250103-090507.tar.zst", at(1735895107),
       1215000000},
      {"b/backup-20241231-235959.tar.zst", "backup-20241231-235959.tar.zst", at(1735689599), 9},
      {"b/x/backup-20240101-000000.tar.zst", "x/backup-20240101-000000.tar.zst", at(1704067200),
       -1},
  };
  // Names are padded to the longest one, here 32 characters, plus two spaces, and sizes are
  // aligned on the right. Sizes count in thousands: 1215000000 bytes are 1.215 GB, shown as 1.2,
  // where units of 1024 would give 1.1. The star marks the backup that "latest" picks, and the
  // unknown size prints as "-".
  EXPECT_EQ(backupListLines(backups),
            (std::vector<std::string>{
                "backup-20250103-090507.tar.zst    2025-01-03 09:05:07  1.2 GB  *",
                "backup-20241231-235959.tar.zst    2024-12-31 23:59:59     9 B",
                "x/backup-20240101-000000.tar.zst  2024-01-01 00:00:00       -",
            }));

  EXPECT_EQ(selectBackup(backups, "latest", "b/")->Key, "b/backup-20250103-090507.tar.zst");
  // An explicit name is relative to the prefix, so "x/..." with "b/" finds the key "b/x/...".
  EXPECT_EQ(selectBackup(backups, "x/backup-20240101-000000.tar.zst", "b/")->Key,
            "b/x/backup-20240101-000000.tar.zst");
  // The message shows the prefix and the name joined, that is, the key that was looked for.
  EXPECT_EQ(selectBackup(backups, "backup-20200101-000000.tar.zst", "b/").error().message(),
            "找不到备份: b/backup-20200101-000000.tar.zst");
  EXPECT_EQ(selectBackup({}, "latest", "b/").error().message(), "COS 上没有备份 (前缀 b/)");

  // A damaged object is marked, and latest is the newest good backup; one
  // named explicitly is still found.
  std::vector<StoredBackup> marked = backups;
  // A damaged key that is not in the list is passed over; no line is added for it.
  markDamaged(marked, {"b/backup-20250103-090507.tar.zst", "b/not-listed"});
  // The star moves from the damaged first backup to the second, in step with what selectBackup
  // returns for "latest" below.
  EXPECT_EQ(backupListLines(marked),
            (std::vector<std::string>{
                "backup-20250103-090507.tar.zst    2025-01-03 09:05:07  1.2 GB  ⚠️ 已损坏",
                "backup-20241231-235959.tar.zst    2024-12-31 23:59:59     9 B  *",
                "x/backup-20240101-000000.tar.zst  2024-01-01 00:00:00       -",
            }));
  EXPECT_EQ(selectBackup(marked, "latest", "b/")->Key, "b/backup-20241231-235959.tar.zst");
  EXPECT_EQ(selectBackup(marked, "backup-20250103-090507.tar.zst", "b/")->Key,
            "b/backup-20250103-090507.tar.zst");
  // With every backup damaged the message speaks of no intact backup, which tells this case from
  // an empty list.
  markDamaged(marked, {marked[0].Key, marked[1].Key, marked[2].Key});
  EXPECT_EQ(selectBackup(marked, "latest", "b/").error().message(),
            "COS 上没有完好的备份 (前缀 b/)");
}

TEST(PathSelection, ChoosesNamedEntriesAndEverythingBelowANamedDirectory) {
  struct Case {
    std::string pattern;
    std::string path;
    bool isDir;
    bool chosen;
  };
  // A slash at the start or in the middle ties a pattern to the root: "docs/report.txt" does not
  // match below "other". Without one it matches at any depth, so "report.txt" finds
  // "a/b/report.txt". A slash at the end asks for a directory: "docs/" leaves a file called docs
  // alone but takes "docs/x", whose parent must be one. Brackets are a set of characters, so
  // "a[12].txt" chooses "a1.txt" and not the file spelled like the pattern.
  const Case cases[] = {
      {"docs/report.txt", "docs/report.txt", false, true},
      {"docs/report.txt", "other/docs/report.txt", false, false},
      {"./docs/report.txt", "docs/report.txt", false, true},
      {"report.txt", "a/b/report.txt", false, true},
      {"docs", "docs", true, true},
      {"docs", "docs/deep/x.txt", false, true},
      {"docs/", "docs", false, false},  // a file called docs: not a directory
      {"docs/", "docs/x", false, true},
      {"/docs", "a/docs/x", false, false},
      {"*.psd", "art/cover.psd", false, true},
      {"**/nested/*.txt", "a/b/nested/n.txt", false, true},
      {"a[12].txt", "a1.txt", false, true},
      {"a[12].txt", "a[12].txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.path);
    auto selection = PathSelection::compile({c.pattern});
    ASSERT_TRUE(selection) << selection.error().message();
    EXPECT_EQ(selection->selects(c.path, c.isDir), c.chosen);
    // unmatched() depends on the selects calls made before it: the one pattern is reported exactly
    // when the path above was not chosen. Asking in the other order would report it every time.
    EXPECT_EQ(selection->unmatched().empty(), c.chosen);
  }
  // A name holding the pattern characters is chosen alone by its literal pattern.
  for (const std::string name : {"a[12].txt", "what?*.txt", "back\\slash", "trailing "}) {
    SCOPED_TRACE(name);
    // literalPattern has to neutralise the special characters and also tie the name to the root.
    // Were the brackets of "a[12].txt" left active, "dir/a1.txt" would be chosen below; were the
    // pattern not tied to the root, "x/dir/" would match too.
    auto selection = PathSelection::compile({literalPattern("dir/" + name)});
    ASSERT_TRUE(selection) << selection.error().message();
    EXPECT_TRUE(selection->selects("dir/" + name, false));
    EXPECT_FALSE(selection->selects("dir/a1.txt", false));
    EXPECT_FALSE(selection->selects("x/dir/" + name, false));
  }
  auto two = *PathSelection::compile({"a", "b/", "c"});
  // This matches "b/" alone, so the other two patterns stay unmatched and are reported in the
  // order given.
  EXPECT_TRUE(two.selects("b/x", false));
  EXPECT_EQ(two.unmatched(), (std::vector<std::string>{"a", "c"}));
  for (const char* refused : {"", ".", "/", "!a", "#a", "a[", "[[:nope:]]"}) {
    SCOPED_TRACE(refused);
    // One bad pattern refuses the whole list, even beside the valid "ok". Empty patterns, the root
    // itself, a leading "!" or "#", an unclosed bracket and an unknown character class all count
    // as bad.
    EXPECT_FALSE(PathSelection::compile({"ok", refused}));
  }
}

}  // namespace
}  // namespace ostrel
