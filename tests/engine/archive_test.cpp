// The archiver end to end: compressData runs in a process of its own (the
// probe), its log lines are read from its real output, and every archive is
// read back with zstd, GNU tar and bsdtar.
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>  // makedev on Linux; macOS has it in sys/types.h
#endif
#include <unistd.h>

#include <map>
#include <random>

#include "absl/strings/str_format.h"
#include "archive_checks.h"
#include "core/text.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/platform.h"

namespace ostrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CompressData, SourcesWithNothingToArchiveCreateNoFile) {
  struct Case {
    const char* name;
    void (*setup)(const TempDir& t);
    const char* src;
    std::string wantResult;
  } cases[] = {
      {"only empty files and directories",
       [](const TempDir& t) {
         makeDir(t / "src/sub/deeper");
         writeTextFile(t / "src/empty.txt", "");
         writeTextFile(t / "src/sub/deeper/empty", "");
       },
       "src", "error empty 源目录 src 为空，跳过备份"},
      {"the source is a link to a directory with content",
       [](const TempDir& t) {
         makeDir(t / "real");
         writeTextFile(t / "real/a.txt", "hello");
         makeLink("real", t / "src");
       },
       "src", "error empty 源目录 src 为空，跳过备份"},
      {"a missing source", [](const TempDir&) {}, "src",
       "error generic 计算源目录大小失败: lstat src: No such file or directory"},
      // A file as the source would give an archive without it; refused.
      {"the source is a regular file", [](const TempDir& t) { writeTextFile(t / "src", "data"); },
       "src", "error generic 计算源目录大小失败: open src: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.setup(t);
    auto run = runCompress(t.path(), c.src, "out.tar.zst");
    EXPECT_EQ(run.result, c.wantResult);
    EXPECT_THAT(run.logs, ElementsAre(LogLine{"backup", "开始计算源目录大小: src"}));
    EXPECT_FALSE(pathExists(t / "out.tar.zst"));
  }
}

TEST(CompressData, OneFileLogsEveryStepAndEndsRightAfterTheMarker) {
  TempDir t;
  makeDir(t / "src");
  makeDir(t / "tmp");
  writeTextFile(t / "src/a.txt", "hello");
  auto run = runCompress(t.path(), "src", "tmp/a.tar.zst");

  struct stat st;
  ASSERT_EQ(::stat((t / "tmp/a.tar.zst").c_str(), &st), 0) << run.rawOut;
  EXPECT_EQ(run.result, absl::StrFormat("ok 5 %d", st.st_size));
  std::vector<LogLine> want = {
      {"backup", "开始计算源目录大小: src"},
      {"backup", "源目录大小: 5 B (5 bytes)"},
      {"backup", "开始压缩打包 (zstd) src → tmp/a.tar.zst"},
      {"backup", "文件处理统计: 成功 2 个，跳过 0 个"},
      {"backup", "压缩完成"},
      {"backup", "原始大小: 5 B"},
      {"backup", "压缩后大小: " + formatSize(st.st_size)},
      {"backup", absl::StrFormat("压缩率: %.2f%%", static_cast<double>(st.st_size) / 5 * 100)},
  };
  EXPECT_EQ(run.logs, want);
  // The same lines reach the day's log file.
  EXPECT_EQ(parseLogLines(shellOutput(t.path(), "cat logs/backup-*.log")), want);

  EXPECT_THAT(archiveNames(t / "tmp/a.tar.zst"), ElementsAre("a.txt"));
  // One header, one data block, two zero blocks, and nothing after them.
  std::string tar = rawTar(t / "tmp/a.tar.zst");
  ASSERT_EQ(tar.size(), 2048u);
  EXPECT_EQ(tar.substr(512, 5), "hello");
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
  // One frame with a content checksum and an 8 MiB window.
  auto frame = runProcess({"/usr/bin/zstd", "-lv", t / "tmp/a.tar.zst"});
  EXPECT_THAT(frame.out, HasSubstr("Zstandard Frames: 1"));
  EXPECT_THAT(frame.out, HasSubstr("Check: XXH64"));
  EXPECT_THAT(frame.out, HasSubstr("Window Size: 8.00 MiB"));
}

TEST(CompressData, ExtractedTreeMatchesTheSource) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string src = t / "src";
  const std::string longDir = "long/" + std::string(90, 'd') + "/" + std::string(90, 'e');
  const std::string nobody = userNameOf(65534) + "/" + groupNameOf(65534);
  // Entries in the order the archive must hold them, with the mode they are
  // created with and the listing both tools must show.
  struct Entry {
    std::string name;
    char kind;  // 'f' file, 'd' directory, 'l' link, 'p' pipe
    mode_t mode;
    std::string content;  // a file's content or a link's text
    std::string perms;
    std::string owner;
  } const entries[] = {
      {"a.txt", 'f', 0644, "alpha\n", "-rw-r--r--", "0/0"},
      {"b/", 'd', 0750, "", "drwxr-x---", "root/root"},
      {"b/c.txt", 'f', 0600, "gamma\n", "-rw-------", "0/0"},
      {"b.txt", 'f', 0644, "beta\n", "-rw-r--r--", "0/0"},
      {"bin/", 'd', 0755, "", "drwxr-xr-x", "root/root"},
      {"bin/tool", 'f', 04755, "#!/bin/sh\n", "-rwxr-xr-x", "0/0"},
      {"empty.txt", 'f', 0644, "", "-rw-r--r--", "0/0"},
      {"link", 'l', 0, "shared/note", "lrwxrwxrwx", "root/root"},
      {"long/", 'd', 0755, "", "drwxr-xr-x", "root/root"},
      {"long/" + std::string(90, 'd') + "/", 'd', 0755, "", "drwxr-xr-x", "root/root"},
      {longDir + "/", 'd', 0755, "", "drwxr-xr-x", "root/root"},
      {longDir + "/file.txt", 'f', 0644, "deep\n", "-rw-r--r--", "0/0"},
      {"owned/", 'd', 0755, "", "drwxr-xr-x", nobody},
      {"owned/f.txt", 'f', 0664, "theirs\n", "-rw-rw-r--", "0/0"},
      {"pipe", 'p', 0640, "", "prw-r-----", "root/root"},
      {"shared/", 'd', 01777, "", "drwxrwxrwt", "root/root"},
      {"shared/note", 'f', 0640, "note\n", "-rw-r-----", "0/0"},
      {"中文名.txt", 'f', 0644, "你好\n", "-rw-r--r--", "0/0"},
  };
  makeDir(src);
  for (const auto& e : entries) {
    std::string path = src + "/" + e.name;
    switch (e.kind) {
      case 'd':
        makeDir(path, e.mode);
        break;
      case 'f':
        writeTextFile(path, e.content, static_cast<int>(e.mode));
        break;
      case 'l':
        makeLink(e.content, path);
        break;
      case 'p':
        ASSERT_EQ(::mkfifo(path.c_str(), e.mode), 0);
        break;
    }
  }
  ASSERT_EQ(::chmod((src + "/bin/tool").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src + "/shared").c_str(), 01777), 0);
  ASSERT_EQ(::lchown((src + "/owned").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown((src + "/owned/f.txt").c_str(), 1234, 1234), 0);
  // Fractions of a second round to the nearest second.
  std::map<std::string, time_t> wantMtime;
  time_t base = 1700000000;
  for (size_t i = std::size(entries); i-- > 0;) {
    const auto& e = entries[i];
    long nsec = i % 2 == 0 ? 700'000'000 : 200'000'000;
    setMtime(src + "/" + e.name, base + static_cast<time_t>(i) * 100, nsec);
    wantMtime[e.name] = base + static_cast<time_t>(i) * 100 + (nsec >= 500'000'000 ? 1 : 0);
  }

  const std::string archive = t / "out.tar.zst";
  auto run = runCompress(t.path(), src, archive);
  ASSERT_THAT(run.result, StartsWith("ok ")) << run.rawOut;
  EXPECT_THAT(run.logs, ::testing::Contains(
                            LogLine{"backup", absl::StrFormat("文件处理统计: 成功 %d 个，跳过 0 个",
                                                              std::size(entries) + 1)}));

  std::vector<Listed> want;
  for (const auto& e : entries) {
    want.push_back({e.perms, e.owner, e.kind == 'l' ? e.name + " -> " + e.content : e.name});
  }
  EXPECT_THAT(gnuListing(verifyArchive(archive)), ElementsAreArray(want));
  // bsdtar shows a missing owner name as the numeric id, as GNU tar does.
  EXPECT_THAT(bsdListing(bsdtarListing(archive)), ElementsAreArray(want));
  // A name outside ASCII travels in a pax path record.
  EXPECT_THAT(rawTar(archive), HasSubstr(" path=中文名.txt\n"));

  const std::string out = t / "out";
  makeDir(out);
  extractArchive(archive, out);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    std::string path = out + "/" + e.name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(modificationTime(st).tv_sec, wantMtime[e.name]);
    switch (e.kind) {
      case 'f':
        EXPECT_EQ(readTextFile(path), e.content);
        EXPECT_EQ(st.st_mode & 07777, e.mode & 0777);
        EXPECT_EQ(st.st_uid, 0u);
        break;
      case 'd':
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        break;
      case 'l':
        EXPECT_EQ(readLink(path), e.content);
        break;
      case 'p':
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        break;
    }
  }
  struct stat owned;
  ASSERT_EQ(::stat((out + "/owned").c_str(), &owned), 0);
  EXPECT_EQ(owned.st_uid, 65534u);
}

TEST(CompressData, SocketsAreSkippedAndDevicesKeepTheirNumbers) {
  TempDir t;
  makeDir(t / "src");
  writeTextFile(t / "src/a.txt", "a");
  makeSocket(t / "src/sock");
  const bool haveDevice = ::mknod((t / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                          ::chmod((t / "src/null").c_str(), 0666) == 0;
  auto run = runCompress(t.path(), "src", "out.tar.zst");
  ASSERT_THAT(run.result, StartsWith("ok ")) << run.rawOut;
  EXPECT_THAT(
      run.logs,
      ::testing::IsSupersetOf({
          LogLine{
              "warn",
              "跳过文件处理错误: src/sock (错误: 创建 tar header 失败: tar 格式不支持套接字文件)"},
          LogLine{"backup",
                  absl::StrFormat("文件处理统计: 成功 %d 个，跳过 1 个", haveDevice ? 3 : 2)},
          LogLine{"warn", "备份过程中跳过了 1 个有问题的文件，请检查上述警告信息"},
      }));
  auto listing = verifyArchive(t / "out.tar.zst");
  if (!haveDevice) {
    EXPECT_THAT(archiveNames(t / "out.tar.zst"), ElementsAre("a.txt"));
    GTEST_SKIP() << "mknod is not permitted here; the device entry was not checked";
  }
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_THAT(listing[1], ::testing::MatchesRegex("crw-rw-rw- root/root +1,3 .* null"));
}

TEST(CompressData, NamesThatAreNotUtf8AreKeptAsTheirBytes) {
  TempDir t;
  makeDir(t / "src");
  const std::string latin1 = "\xe9t\xe9.txt";  // "été" in ISO 8859-1
  writeTextFile(t / "src/" + latin1, "summer\n");
  auto run = runCompress(t.path(), "src", "out.tar.zst");
  ASSERT_THAT(run.result, StartsWith("ok ")) << run.rawOut;
  EXPECT_THAT(run.logs,
              ::testing::Contains(LogLine{"backup", "文件处理统计: 成功 2 个，跳过 0 个"}));
  verifyArchive(t / "out.tar.zst");
  makeDir(t / "out");
  extractArchive(t / "out.tar.zst", t / "out");
  EXPECT_EQ(readTextFile(t / "out/" + latin1), "summer\n");
}

// libarchive's UTF-8 setters crash without a UTF-8 character type; such a
// process still gets every name, stored as its bytes.
TEST(CompressData, WithoutAUtf8CharacterTypeNamesAreStillStored) {
  TempDir t;
  makeDir(t / "src");
  writeTextFile(t / "src/中文名.txt", "你好\n");
  ProbeOptions plainC;
  plainC.locale = "C";
  auto run = runCompress(t.path(), "src", "out.tar.zst", plainC);
  ASSERT_THAT(run.result, StartsWith("ok ")) << run.rawOut;
  makeDir(t / "out");
  extractArchive(t / "out.tar.zst", t / "out");
  EXPECT_EQ(readTextFile(t / "out/中文名.txt"), "你好\n");
}

TEST(CompressData, FailuresAfterCreatingTheFileLeaveNothingBehind) {
  TempDir t;
  makeDir(t / "src");
  // Content that does not compress, so the archive outgrows the limit below.
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  writeTextFile(t / "src/noise.bin", noise);
  writeTextFile(t / "src/z.txt", "after");

  ProbeOptions limited;
  limited.fsizeLimit = 64 * 1024;
  auto run = runCompress(t.path(), "src", "out.tar.zst", limited);
  // The zstd workers hold the data until the frame ends, so the failure
  // shows when the encoder is closed (or, with a small buffer, at the tar
  // writer's close).
  EXPECT_THAT(run.result, ::testing::AnyOf(StartsWith("error generic 关闭 zstd 压缩器失败: "),
                                           StartsWith("error generic 关闭 tar 写入器失败: ")));
  EXPECT_THAT(run.result, HasSubstr("File too large"));
  EXPECT_FALSE(pathExists(t / "out.tar.zst"));
  EXPECT_THAT(run.logs, ::testing::Not(::testing::Contains(LogLine{"backup", "压缩完成"})));

  auto missingDir = runCompress(t.path(), "src", "nowhere/out.tar.zst");
  EXPECT_EQ(
      missingDir.result,
      "error generic 创建压缩目标文件失败: open nowhere/out.tar.zst: No such file or directory");
  EXPECT_FALSE(pathExists(t / "nowhere"));
}

}  // namespace
}  // namespace ostrel::testing
