// Archives that try to write outside the restored directory, or to make what
// a backup never holds: verify and restore refuse them alike, write nothing
// outside, and leave no directory behind.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(RestoreTest, HostileEntriesAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    std::string kind;
    std::string why;
  };
  const Case cases[] = {
      {"escape", "../escape (路径包含 ..)"},
      {"absolute", "(绝对路径)"},
      {"outside-link", "sub/link (符号链接指向恢复目录之外: ../../outside)"},
      {"hardlink", "hard (硬链接)"},
      {"through-link", "l/x (路径经过符号链接 l)"},
      {"link-chain", "b (符号链接指向恢复目录之外: a/a/..)"},
      {"dir-then-file", "d (与前面的条目同名)"},
  };
  const std::string key = "backup/backup-20250103-090507.tar.zst";
  const std::string absolute = place_ / "absolute-escape";
  ASSERT_EQ(::mkdir((place_ / "in").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    cos_.putObject(key, hostileArchive(c.kind, absolute));
    for (const char* command : {"--verify", "--restore"}) {
      ProcessResult r = std::string(command) == "--verify"
                            ? ostrel({command})
                            : ostrel({command, "--to=" + (place_ / "in/dir")});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.out, HasSubstr("备份中的条目不安全，拒绝恢复: "));
      EXPECT_THAT(r.out, HasSubstr(c.why));
    }
  }
  // Only the parent made for the restores is there: no DIR, no partial
  // tree, no escaped file.
  EXPECT_EQ(entriesOf(place_.path()), std::vector<std::string>{"in"});
  EXPECT_FALSE(pathExists(place_ / "escape"));
  EXPECT_FALSE(pathExists(absolute));
}

TEST_F(RestoreTest, DataAfterTheArchiveFailsVerifyAndRestoreWithItsOffset) {
  const std::string key = "backup/backup-20250103-090507.tar.zst";
  const std::string plain = hostileArchive("plain", "");
  struct Case {
    std::string name;
    std::string object;
    std::string why;
  };
  const Case cases[] = {
      {"bytes after the tar end marker", hostileArchive("tar-trailing", ""),
       "读取 tar 数据失败: tar 结束标记之后还有多余的数据（解压后的第 2048 字节起）"},
      {"a second frame", plain + plain,
       absl::StrFormat("解压备份失败: Zstandard 帧之后还有多余的数据（备份文件的第 %d 字节起）",
                       plain.size())},
      {"a skippable frame", plain + std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00seek", 12),
       absl::StrFormat("解压备份失败: Zstandard 帧之后还有多余的数据（备份文件的第 %d 字节起）",
                       plain.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cos_.putObject(key, c.object);
    ProcessResult verify = ostrel({"--verify"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_THAT(verify.out, HasSubstr("[error] ❌ 备份校验失败: " + c.why));
    ProcessResult restore = ostrel({"--restore", "--to=" + (place_ / "out")});
    EXPECT_EQ(restore.status, 1) << restore.out;
    EXPECT_THAT(restore.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: " + c.why));
    EXPECT_TRUE(entriesOf(place_.path()).empty());
  }
  // The archive alone restores.
  cos_.putObject(key, plain);
  EXPECT_EQ(ostrel({"--verify"}).status, 0);
}

// A device node in an archive is passed over with its line; a restore
// without the right to make one is no reason to refuse the backup.
TEST_F(RestoreTest, ADeviceNodeIsPassedOverWithItsLine) {
  cos_.putObject("backup/backup-20250103-090507.tar.zst", hostileArchive("device", ""));
  ProcessResult verify = ostrel({"--verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("[warn] 恢复时将跳过设备文件: dev-null\n"));
  const std::string dir = place_ / "out";
  ProcessResult restore = ostrel({"--restore", "--to=" + dir});
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_THAT(restore.out, HasSubstr("[warn] 跳过设备文件: dev-null\n"));
  EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"ok.txt"});
}

}  // namespace
}  // namespace ostrel::testing
