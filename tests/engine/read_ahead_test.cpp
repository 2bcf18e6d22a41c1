// Reading ahead and the size pass spread over threads: whatever the number
// of readers and the size of their window, the archive, its log lines and
// its counts are those of the writer reading alone, and the size pass fails
// with the error the walk in order meets first. The archiver runs as the
// unprivileged user 65534 when the tests run as root, so that entries it may
// not read are part of every tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "absl/strings/str_format.h"
#include "archive_checks.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::StartsWith;

// The probe as user 65534, for whom root's files of mode 0600 or 0700 are
// closed. Only root may start it so.
ProbeOptions unprivileged() {
  ProbeOptions o;
  o.uid = 65534;
  return o;
}

#define SKIP_UNLESS_ROOT()                                                           \
  if (::geteuid() != 0) {                                                            \
    GTEST_SKIP() << "needs root, to run the archiver as a user closed out of files"; \
  }

std::string bytesOf(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  // Half text, half noise, so that the compressed archive is not trivial.
  for (size_t i = 0; i < size; ++i) {
    s[i] = i % 2 == 0 ? static_cast<char>('a' + rng() % 26) : static_cast<char>(rng());
  }
  return s;
}

// A tree with every kind of entry the archiver meets, many files of sizes
// around the bounds used below, and entries it warns about or cannot read.
void makeMixedTree(const std::string& src) {
  makeDir(src);
  writeTextFile(src + "/a.txt", "alpha\n");
  writeTextFile(src + "/empty", "");
  writeTextFile(src + "/中文名.txt", "你好\n");
  writeTextFile(src + "/mode-0604", "for the owner and others\n", 0604);
  writeTextFile(src + "/mode-0755", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  makeSocket(src + "/sock");
  makeLink("a.txt", src + "/link-ok");
  makeLink("/etc/passwd", src + "/link-absolute");
  makeLink("../outside", src + "/link-dotdot");
  makeLink("missing", src + "/link-dangling");
  makeDir(src + "/loop");
  makeLink(".", src + "/loop/self");
  makeDir(src + "/long/" + std::string(120, 'n'));
  writeTextFile(src + "/long/" + std::string(120, 'n') + "/deep.txt", "deep\n");
  // Closed to the archiver. (A closed directory would end the size pass.)
  writeTextFile(src + "/closed-file", "secret\n", 0600);
  // Many files in several directories, from empty to 300 kB.
  const size_t sizes[] = {0, 1, 511, 512, 513, 4096, 20'000, 70'000, 300'000};
  unsigned seed = 1;
  for (int d = 0; d < 6; ++d) {
    std::string dir = absl::StrFormat("%s/d%d", src, d);
    makeDir(dir);
    for (int f = 0; f < 40; ++f) {
      size_t size = sizes[(d * 40 + f) % std::size(sizes)];
      writeTextFile(absl::StrFormat("%s/f%02d", dir, f), bytesOf(size, seed++));
    }
  }
  writeTextFile(src + "/d3/closed-too", "secret\n", 0600);
}

TEST(ReadAhead, ArchivesLogsAndCountsAreThoseOfTheWriterReadingAlone) {
  SKIP_UNLESS_ROOT();
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  makeMixedTree(t / "src");

  ProbeOptions alone = unprivileged();
  alone.readers = 1;
  alone.sizeThreads = 1;
  const std::string archive = t / "out.tar.zst";
  auto want = runCompress(t.path(), "src", "out.tar.zst", alone);
  ASSERT_THAT(want.result, StartsWith("ok ")) << want.rawOut;
  // The tree gives warnings and skipped entries to compare.
  ASSERT_THAT(want.logs, ::testing::Contains(LogLine{
                             "warn", "备份过程中跳过了 5 个有问题的文件，请检查上述警告信息"}))
      << want.rawOut;
  verifyArchive(archive);
  const std::string wantArchive = readTextFile(archive);
  ASSERT_EQ(::unlink(archive.c_str()), 0);

  struct Case {
    const char* name;
    int readers;
    std::optional<long> windowBytes;
    std::optional<int> windowEntries;
    std::optional<long> fileBound;
  } const cases[] = {
      {"the archiver's defaults", 8, {}, {}, {}},
      // Most files are streamed by the writer, the window fills at once.
      {"a small window and file bound", 3, 100'000, 16, 50'000},
      {"one entry ahead", 2, {}, 1, {}},
      // No file fits: every one is streamed, readers read metadata only.
      {"a window smaller than the bound", 4, 1000, {}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeOptions o = unprivileged();
    o.readers = c.readers;
    o.windowBytes = c.windowBytes;
    o.windowEntries = c.windowEntries;
    o.fileBound = c.fileBound;
    auto run = runCompress(t.path(), "src", "out.tar.zst", o);
    EXPECT_EQ(run.result, want.result);
    // Every line the same and in the same order: warnings, counts, sizes.
    EXPECT_EQ(run.logs, want.logs);
    EXPECT_TRUE(readTextFile(archive) == wantArchive) << "the archives differ";
    ASSERT_EQ(::unlink(archive.c_str()), 0);
  }
}

// Files whose reading goes wrong partway, read ahead or streamed: stored
// and named the same whoever reads them.
TEST(ReadAhead, FilesStoredIncompleteAreThoseOfTheWriterReadingAlone) {
  TempDir t;
  struct Faulted {
    const char* name;
    size_t size;  // 20 kB: read ahead by default; 600 kB: streamed
    const char* fault;
    size_t at;
  } const faulted[] = {
      {"a-small-eio", 20'000, "eio", 5000},    {"b-large-eio", 600'000, "eio", 0},
      {"c-small-shrink", 20'000, "shrink", 7}, {"d-large-shrink", 600'000, "shrink", 300'000},
      {"e-small-grow", 20'000, "grow", 20'000}, {"f-large-grow", 600'000, "grow", 600'000},
  };
  std::string faults;
  for (const Faulted& f : faulted) {
    faults += absl::StrFormat("%s%s:%d:src/%s", faults.empty() ? "" : "|", f.fault, f.at, f.name);
  }
  // The files the faults changed are made again before every run, with the
  // same times.
  auto makeTree = [&] {
    makeDir(t / "src");
    std::vector<std::string> paths = {t / "src/0-whole"};
    writeTextFile(paths.back(), bytesOf(30'000, 99));
    unsigned seed = 1;
    for (const Faulted& f : faulted) {
      paths.push_back(t / "src" + "/" + f.name);
      writeTextFile(paths.back(), bytesOf(f.size, seed++));
    }
    paths.push_back(t / "src");
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const std::string& p : paths) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  makeTree();
  ProbeOptions alone;
  alone.readers = 1;
  alone.readFault = faults;
  const std::string archive = t / "out.tar.zst";
  auto want = runCompress(t.path(), "src", "out.tar.zst", alone);
  ASSERT_THAT(want.result, StartsWith("ok ")) << want.rawOut;
  ASSERT_THAT(want.logs, ::testing::Contains(LogLine{
                             "backup", "文件处理统计: 成功 8 个，跳过 0 个"}))
      << want.rawOut;
  ASSERT_THAT(want.logs,
              ::testing::Contains(LogLine{
                  "warn", "文件内容不完整，已用零字节补齐: src/a-small-eio (已读 5000 / 20000 "
                          "字节: read src/a-small-eio: Input/output error)"}))
      << want.rawOut;
  verifyArchive(archive);
  const std::string wantArchive = readTextFile(archive);
  ASSERT_EQ(::unlink(archive.c_str()), 0);

  for (int readers : {8, 3}) {
    SCOPED_TRACE(readers);
    makeTree();
    ProbeOptions o;
    o.readers = readers;
    o.readFault = faults;
    auto run = runCompress(t.path(), "src", "out.tar.zst", o);
    EXPECT_EQ(run.result, want.result);
    EXPECT_EQ(run.logs, want.logs);
    EXPECT_TRUE(readTextFile(archive) == wantArchive) << "the archives differ";
    ASSERT_EQ(::unlink(archive.c_str()), 0);
  }
}

TEST(SizePass, AcrossThreadsFailsWithTheFirstErrorOfTheWalkInOrder) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    void (*setup)(const std::string& src);
    const char* want;
  } const cases[] = {
      // The second directory is found long before the first, which lies
      // deeper under an earlier name.
      {"two unreadable directories",
       [](const std::string& src) {
         makeDir(src + "/a/deep/deeper/locked", 0700);
         writeTextFile(src + "/a/deep/deeper/locked/x", "x");
         makeDir(src + "/b/locked", 0700);
         writeTextFile(src + "/b/locked/y", "y");
       },
       "error generic open src/a/deep/deeper/locked: Permission denied"},
      // A directory that may be listed but not searched: the metadata of
      // its files cannot be read.
      {"a file's metadata before an unreadable directory",
       [](const std::string& src) {
         makeDir(src + "/a/unsearchable");
         for (int i = 0; i < 300; ++i) {
           writeTextFile(absl::StrFormat("%s/a/unsearchable/f%03d", src, i), "z");
         }
         ASSERT_EQ(::chmod((src + "/a/unsearchable").c_str(), 0644), 0);
         makeDir(src + "/b/locked", 0700);
       },
       "error generic lstat src/a/unsearchable/f000: Permission denied"},
      // In one directory, a subdirectory listed before a file.
      {"a subdirectory before a file of the same directory",
       [](const std::string& src) {
         makeDir(src + "/m/0-sub");
         writeTextFile(src + "/m/1-file", "z");
         ASSERT_EQ(::chmod((src + "/m").c_str(), 0644), 0);
       },
       "error generic open src/m/0-sub: Permission denied"},
      {"no error",
       [](const std::string& src) {
         makeDir(src + "/z");
         writeTextFile(src + "/z/f", "12345");
       },
       "ok 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
    makeDir(t / "src");
    writeTextFile(t / "src/0", "0");
    for (int d = 0; d < 20; ++d) {
      makeDir(absl::StrFormat("%s/d%02d", t / "src", d));
      writeTextFile(absl::StrFormat("%s/d%02d/f", t / "src", d), "");
    }
    c.setup(t / "src");
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      ProbeOptions o = unprivileged();
      o.sizeThreads = threads;
      auto size = runSize(t.path(), "src", o);
      EXPECT_EQ(size.result, c.want);
      EXPECT_TRUE(size.logs.empty()) << size.rawOut;
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
