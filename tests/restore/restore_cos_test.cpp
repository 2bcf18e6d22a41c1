// --verify and --restore through the real binary against the COS test
// server: round trips, damaged and short objects, a dropped connection, and
// the refusals that come before any byte is downloaded.
#include <sys/stat.h>

#include <string>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"
#include "support/pattern_bytes.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(RestoreTest, RestoresATreeAsItWasBackedUp) {
  makeRichTree(source_.path());
  backUp();
  const std::string dir = place_ / "restored";
  // The target does not exist yet but its parent does, which is all --restore asks for: a missing
  // parent is refused, as the refusals test shows.
  ProcessResult r = ostrel({"--restore", "--to=" + dir});
  ASSERT_EQ(r.status, 0) << r.out;
  expectSameTree(source_.path(), dir);
  // The message names the full object key with its prefix, although the command line left the
  // choice of backup to the program.
  EXPECT_THAT(r.out, HasSubstr("[restore] 开始恢复备份: " + archiveKey()));
  EXPECT_THAT(r.out, HasSubstr("[download] 下载进度: 100% ("));
  EXPECT_THAT(r.out, HasSubstr("[done] ✅ 备份已恢复到: " + dir));
  // Nothing is left beside the restored directory.
  EXPECT_EQ(entriesOf(place_.path()).front(), "restored");
  // The closing message goes to the day's log as well as to the output, so both places are
  // checked.
  EXPECT_THAT(dayLog(), HasSubstr("✅ 备份已恢复到"));
}

TEST_F(RestoreTest, RestoresAMultipartArchiveIntoAnEmptyDirectoryByName) {
  makeRichTree(source_.path());
  // Both limits drop to 1 MiB for this backup run alone, far below the 20 MiB file in the tree, so
  // that the archive is uploaded in parts. The later restore runs without them.
  backUp({{"OSTREL_TEST_MULTIPART_THRESHOLD", "1048576"}, {"OSTREL_TEST_PART_SIZE", "1048576"}});
  ASSERT_FALSE(cos_.requests("POST").empty());  // it went up in parts
  const std::string key = archiveKey();
  // The option takes a name relative to the configured prefix, so the leading "backup/" is cut
  // off: "backup/backup-X.tar.zst" becomes "backup-X.tar.zst".
  const std::string name = key.substr(std::string("backup/").size());
  const std::string dir = place_ / "empty";
  // An existing target is accepted only while it is empty. Mode 0750 is not the 0755 the source
  // directories commonly get, so a replaced or re-moded directory would show in the stat check
  // below.
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // This also covers the other spelling of the options: a single dash, and the value of -to as a
  // separate argument.
  ProcessResult r = ostrel({"-restore=" + name, "-to", dir});
  ASSERT_EQ(r.status, 0) << r.out;
  expectSameTree(source_.path(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the empty directory's own mode stays
}

TEST_F(RestoreTest, VerifyProvesAHealthyBackupAndWritesNothing) {
  makeRichTree(source_.path());
  backUp();
  // Taken after the backup, so the files that run left behind are part of the baseline. Only names
  // are compared, so text appended to an existing log does not count as a new file.
  const auto before = entriesOf(work_.path());
  ProcessResult r = ostrel({"--verify"});
  EXPECT_EQ(r.status, 0) << r.out;
  // makeRichTree creates 4 directories, 8 regular files and 2 symbolic links, which makes 14. The
  // root itself is not counted, and any entry added to that tree changes this number.
  EXPECT_THAT(r.out, HasSubstr("[verify] 条目 14 个，文件内容 "));
  EXPECT_THAT(r.out, HasSubstr("[done] ✅ 备份可以恢复"));
  EXPECT_EQ(entriesOf(work_.path()), before);
}

TEST_F(RestoreTest, DamagedOrShortObjectsFailVerifyAndRestore) {
  writeTextFile(source_ / "data.bin", patternBytes(3 << 20));
  backUp();
  const std::string key = archiveKey();
  // The intact bytes are kept so that the object can be cut short and later put back whole without
  // a second backup.
  const std::string stored = *cos_.readObject(key);

  cos_.damageStored(key);
  ProcessResult damaged = ostrel({"--verify"});
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_THAT(damaged.out, HasSubstr("[error] ❌ 备份校验失败: CRC64 校验失败: 下载的数据为 "));
  EXPECT_THAT(damaged.out, Not(HasSubstr("✅")));
  ProcessResult restore = ostrel({"--restore", "--to=" + (place_ / "out")});
  EXPECT_EQ(restore.status, 1) << restore.out;
  EXPECT_THAT(restore.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: CRC64 校验失败"));
  // The failed restore must leave nothing at all below place_, neither the target nor a partly
  // filled directory beside it.
  EXPECT_TRUE(entriesOf(place_.path()).empty());

  // Cut short: COS holds the shorter object with its own CRC, so the frame tells.
  cos_.putObject(key, stored.substr(0, stored.size() * 6 / 10));
  ProcessResult shortened = ostrel({"--verify"});
  EXPECT_EQ(shortened.status, 1) << shortened.out;
  EXPECT_THAT(shortened.out, HasSubstr("[error] ❌ 备份校验失败: 解压备份失败: 数据在 Zstandard "
                                       "帧结束之前就结束了"));

  // Damaged on the way: the CRC of what arrived differs from the object's.
  cos_.putObject(key, stored);
  // The damage applies to the next GET only and leaves the stored object as it is. That is why the
  // first --verify below fails and the second one, reading the same object again, succeeds.
  cos_.damageGetNext(key);
  ProcessResult transit = ostrel({"--verify"});
  EXPECT_EQ(transit.status, 1) << transit.out;
  EXPECT_THAT(transit.out, HasSubstr("CRC64 校验失败"));
  EXPECT_EQ(ostrel({"--verify"}).status, 0);
}

TEST_F(RestoreTest, ADroppedConnectionResumesWithARangeRequest) {
  writeTextFile(source_ / "data.bin", patternBytes(4 << 20));
  writeTextFile(source_ / "more.bin", std::string(1 << 20, 'z'));
  backUp();
  const std::string key = archiveKey();
  const int64_t size = static_cast<int64_t>(cos_.readObject(key)->size());
  // The cut falls at 40% of the object. Offsets count from 0, so after `cut` bytes have arrived
  // the next one needed is byte `cut`: with 1000 bytes stored, 400 arrive and the second request
  // asks for "bytes=400-".
  const int64_t cut = size * 4 / 10;
  cos_.dropGetNext(key, cut);
  const std::string dir = place_ / "out";
  ProcessResult r = ostrel({"--restore", "--to=" + dir});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readTextFile(dir + "/more.bin"), std::string(1 << 20, 'z'));
  EXPECT_THAT(r.out, HasSubstr(absl::StrFormat(
                         "[warn] 下载失败，准备重试（第 1/3 次，500ms 后从第 %d 字节继续）：", cut)));
  std::vector<CosRequestRecord> gets;
  // Requests for other keys, such as listings, are left out, so that the two records are exactly
  // the dropped download and its continuation.
  for (const auto& g : cos_.requests("GET")) {
    if (g.key == key) gets.push_back(g);
  }
  ASSERT_EQ(gets.size(), 2u);
  // The server records status 0 for the answer it broke off. The 206 proves that the rest was
  // served as a range and the download did not start over.
  EXPECT_EQ(gets[0].status, 0);
  EXPECT_EQ(gets[1].status, 206);
  EXPECT_EQ(gets[1].note, absl::StrFormat("range=bytes=%d-", cut));

  // Three drops: the restore fails and nothing appears.
  cos_.dropGetNext(key, 1000, 3);
  ProcessResult failed = ostrel({"--restore", "--to=" + (place_ / "again")});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_THAT(failed.out, HasSubstr("下载备份失败（已重试 3 次）："));
  // The first restore's "out" is still there with its files, so everything found must belong to
  // it. An entry from "again", or a temporary one under another name, fails here.
  for (const std::string& e : entriesOf(place_.path())) EXPECT_TRUE(e.starts_with("out")) << e;
}

// A refusal or a missing object is answered the same however often it is
// asked: one GET, and the error as COS gave it.
TEST_F(RestoreTest, AGetRefusedOrNotFoundIsNotTriedAgain) {
  writeTextFile(source_ / "a.txt", "a\n");
  backUp();
  const std::string key = archiveKey();
  for (int status : {403, 404}) {
    SCOPED_TRACE(status);
    // The server's request log covers the whole test, so only records from this index on belong to
    // the current round.
    const size_t before = cos_.requests("GET").size();
    // The failure is armed for three GETs of this key, so a retry would be refused as well and
    // show up in the count below instead of quietly succeeding.
    cos_.failNext("GET", 3, status, key);
    ProcessResult r = ostrel({"--restore", "--to=" + (place_ / "out")});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr(absl::StrFormat(
                           "[error] ❌ 恢复备份失败，目标目录未改动: COS 返回 %d", status)))
        << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("重试")));
    const std::vector<CosRequestRecord> gets = cos_.requests("GET");
    size_t ofKey = 0;
    for (size_t i = before; i < gets.size(); ++i) ofKey += gets[i].key == key ? 1 : 0;
    EXPECT_EQ(ofKey, 1u) << r.out;
    // One armed failure has been used and two remain; without this the 403 answers would spill
    // into the 404 round.
    cos_.clearControls();
    EXPECT_TRUE(entriesOf(place_.path()).empty());
  }
}

TEST_F(RestoreTest, RefusalsComeBeforeAnyByteIsDownloaded) {
  writeTextFile(source_ / "a.txt", "a\n");
  backUp();
  ASSERT_EQ(::mkdir((place_ / "full").c_str(), 0755), 0);
  writeTextFile(place_ / "full/keep.txt", "mine\n");
  writeTextFile(place_ / "file", "mine\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Status 2 goes with an argument that is not a backup name, status 1 with a well-formed request
  // that cannot be carried out. The name made up of a valid date in 2099 passes the first check
  // and fails only when it is looked up.
  const Case cases[] = {
      {{"--restore", "--to=" + (place_ / "full")}, 1,
       "[error] 恢复备份失败: 目标目录已存在且不为空: " + (place_ / "full")},
      {{"--restore", "--to=" + (place_ / "file")}, 1,
       "[error] 恢复备份失败: 目标路径已存在且不是目录: " + (place_ / "file")},
      {{"--restore", "--to=" + (place_ / "no/such/dir")}, 1,
       "[error] 恢复备份失败: 目标目录的上级目录不存在: " + (place_ / "no/such/dir")},
      {{"--verify=backup.tar.zst"}, 2, "[error] 不是备份名称: backup.tar.zst（"},
      {{"--restore=../x", "--to=" + (place_ / "new")}, 2, "[error] 不是备份名称: ../x（"},
      {{"--verify=backup-20990101-000000.tar.zst"}, 1,
       "[error] 找不到备份: backup/backup-20990101-000000.tar.zst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProcessResult r = ostrel(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.text));
  }
  // The log reaches back to the start of the test, so this holds for all the cases together, and
  // for the backup before them.
  EXPECT_FALSE(objectRequested());
  EXPECT_EQ(readTextFile(place_ / "full/keep.txt"), "mine\n");
  // Neither "new" nor "no" may appear: a refused restore does not create its target or the
  // target's parents.
  EXPECT_EQ(entriesOf(place_.path()), (std::vector<std::string>{"file", "full", "full/keep.txt"}));
}

TEST_F(RestoreTest, WithoutABackupOrAConfigurationNothingStarts) {
  // No backup was made in this test, so the server's listing is empty and there is nothing for
  // --verify to pick.
  ProcessResult none = ostrel({"--verify"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("[error] COS 上没有备份 (前缀 backup/)"));
  // The program runs in work_ and looks for its configuration by relative path, which is why the
  // message below shows "config/config.toml" and not the full path.
  ASSERT_EQ(::unlink((work_ / "config/config.toml").c_str()), 0);
  ProcessResult missing = ostrel({"--list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("[error] 加载配置失败: 配置文件不存在: config/config.toml\n"));
  EXPECT_THAT(missing.out, HasSubstr("[info]   1. 检查配置文件是否存在和格式是否正确\n"));
  EXPECT_FALSE(pathExists(work_ / "config/config.toml"));  // no default file is written
}

}  // namespace
}  // namespace ostrel::testing
