// A partial restore (--path) and the contents listing (--contents) through
// the real binary against the COS test server, checked against GNU tar.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// The same kind, permission bits, modification time, content or link text.
void expectSameEntry(const std::string& want, const std::string& got) {
  // Puts the path into each failure below, since callers run this helper in a loop over a whole
  // tree.
  SCOPED_TRACE(got);
  // lstat looks at a link itself; stat would follow it, and the S_ISLNK branch below could never
  // be taken.
  struct stat a {}, b {};
  ASSERT_EQ(::lstat(want.c_str(), &a), 0);
  ASSERT_EQ(::lstat(got.c_str(), &b), 0);
  EXPECT_EQ(a.st_mode, b.st_mode);
  // Whole seconds only: a difference in the nanoseconds passes.
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  if (S_ISREG(a.st_mode)) {
    EXPECT_EQ(readTextFile(want), readTextFile(got));
  }
  if (S_ISLNK(a.st_mode)) {
    EXPECT_EQ(fs::read_symlink(want), fs::read_symlink(got));
  }
}

// Keeps the stored archive as a file beside the restore targets, so that GNU tar reads the same
// bytes the program does. A test that lists place_ must therefore expect archive.tar.zst there.
class PartialRestore : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    makeRichTree(source_.path());
    backUp();
    archive_ = place_ / "archive.tar.zst";
    writeTextFile(archive_, *cos_.readObject(archiveKey()));
    ProcessResult listing = runProcess({"/usr/bin/tar", "--zstd", "-tf", archive_});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // tar finds members by their names as stored, so a leading ./ in the listing has to be put
    // before each name asked for later.
    memberPrefix_ = listing.out.starts_with("./") ? "./" : "";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a SetUp that stopped before writing the archive
    // still reaches the base TearDown.
    fs::remove(archive_, ec);
    RestoreTest::TearDown();
  }

  std::string archive_;
  std::string memberPrefix_;
};

TEST_F(PartialRestore, WritesWhatTarExtractsOfTheSameMembers) {
  struct Case {
    std::vector<std::string> paths;    // --path values
    std::vector<std::string> members;  // what tar is asked for
    // Links and directories do not count: the case that restores one symbolic link expects 0.
    int files;                         // regular files written
  };
  const Case cases[] = {
      {{"docs/nested/deeper/empty.txt"}, {"docs/nested/deeper/empty.txt"}, 1},
      {{"docs/nested/"}, {"docs/nested"}, 2},
      {{"*.sh", "/read only"}, {"run.sh", "read only"}, 2},
      {{"./a link to 报告"}, {"a link to 报告"}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.front());
    const std::string ours = place_ / ("ours" + std::to_string(n));
    // n goes up only here, after both names are built, so each case gets a matching pair such as
    // ours0 and tar0.
    const std::string theirs = place_ / ("tar" + std::to_string(n++));
    std::vector<std::string> args = {"--restore", "--to=" + ours};
    for (const std::string& p : c.paths) args.push_back("--path=" + p);
    ProcessResult r = ostrel(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[restore] ✅ 已恢复 " + std::to_string(c.files) + " 个文件 ("));

    // tar -C needs a directory that exists, while the program makes its own --to directory.
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    std::vector<std::string> tar = {"/usr/bin/tar", "--zstd", "-xf", archive_, "-C", theirs};
    for (const std::string& m : c.members) tar.push_back(memberPrefix_ + m);
    ProcessResult extracted = runProcess(tar);
    ASSERT_EQ(extracted.status, 0) << extracted.err;

    // The same names: the chosen entries and the directories above them.
    EXPECT_EQ(treeOf(ours), treeOf(theirs));
    for (const std::string& rel : treeOf(theirs)) {
      // The slash keeps a sibling out: docs/nested takes in docs/nested/deeper but would not take
      // in docs/nested2. For docs/nested/deeper/empty.txt the three directories above it are not
      // chosen, and are compared with the source instead.
      const bool chosen = std::any_of(c.members.begin(), c.members.end(), [&](const auto& m) {
        return rel == m || rel.starts_with(m + "/");
      });
      if (chosen) expectSameEntry(theirs + "/" + rel, ours + "/" + rel);
      // tar makes the directories above anew; ours keep the backed-up ones' modes and times.
      if (!chosen) expectSameEntry(source_ / rel, ours + "/" + rel);
    }
    ::chmod((theirs + "/read only").c_str(), 0755);
    ::chmod((ours + "/read only").c_str(), 0755);
  }
}

TEST_F(PartialRestore, PatternsThatChooseNothingOrCannotBeUsedWriteNothing) {
  const std::string dir = place_ / "out";
  struct Refused {
    std::string path;
    std::string error;
  };
  const Refused refused[] = {
      {"!docs", "恢复路径无效: !docs (不能用 ! 开头)"},
      {"#docs", "恢复路径无效: #docs (不能用 # 开头)"},
      {"docs/[a", "恢复路径无效: docs/[a ([ 没有对应的 ])"},
      {"", "恢复路径无效:  (路径为空)"},
  };
  // Refused before anything is downloaded.
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    ProcessResult r = ostrel({"--restore", "--to=" + dir, "--path=" + c.path});
    // A pattern that cannot be used exits with 2, unlike one that matches nothing, which exits
    // with 1 below.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[error] 恢复备份失败: " + c.error + "\n"));
    EXPECT_FALSE(objectRequested());
  }
  // Patterns that choose nothing are known only at the end of the stream.
  ProcessResult none = ostrel({"--restore", "--to=" + dir, "--path=docs/nested/notes.txt",
                               "--path", "missing.txt", "--path=nope/"});
  // docs/nested/notes.txt is not named in the error, yet the two patterns without a match fail the
  // whole restore, and not even the matched file is left behind.
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_THAT(none.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: "
                                  "备份中没有与这些路径匹配的条目: missing.txt, nope/\n"));
  EXPECT_FALSE(pathExists(dir));
  // The one entry is SetUp's archive, so this also catches a leftover partial tree under another
  // name.
  EXPECT_EQ(entriesOf(place_.path()), std::vector<std::string>{"archive.tar.zst"});
}

TEST_F(PartialRestore, ContentsListsEveryEntryForScripts) {
  // UTC here has to agree with the gmtime call that builds the expected time below.
  ProcessResult r = ostrel({"--contents"}, {{"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = absl::StrSplit(r.out, '\n', absl::SkipEmpty());
  std::set<std::string> paths;
  for (const std::string& line : lines) {
    std::vector<std::string> fields = absl::StrSplit(line, '\t');
    // Has to be an ASSERT, because fields[3] is read next.
    ASSERT_EQ(fields.size(), 4u) << line;  // nothing but entries on standard output
    paths.insert(fields[3]);
  }
  EXPECT_EQ(paths, treeOf(source_.path()));
  struct stat st {};
  ASSERT_EQ(::lstat((source_ / "run.sh").c_str(), &st), 0);
  char when[32];
  // Taken from the source file's own time, so the listing must show the backed-up time and not
  // that of the listing.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&st.st_mtim.tv_sec));
  EXPECT_THAT(lines, ::testing::Contains(std::string("file\t18\t") + when + "\trun.sh"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("dir\t0\t")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex("symlink\t0\t.*\tdoc-link")));
  // The log lines went to the day's file only.
  EXPECT_THAT(dayLog(), HasSubstr("[verify] 列出备份内容: " + archiveKey()));
  EXPECT_THAT(r.out, Not(HasSubstr("[verify]")));

  ProcessResult missing = ostrel({"--contents=backup-20000101-000000.tar.zst"});
  EXPECT_EQ(missing.status, 1);
  // A script reading standard output gets no entries at all; the error goes to standard error,
  // with the bare name given resolved to its full key.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ostrel: 找不到备份: backup/backup-20000101-000000.tar.zst\n");
}

}  // namespace
}  // namespace ostrel::testing
