// What the restored files are on disk: named pipes made again and device
// nodes passed over, sparse files sparse again, and a disk too small for the
// backup told as such.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"
#include "support/pattern_bytes.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tmpfs at `dir` for the test's scope, where the test may mount one.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      why_ = std::string("mkdir: ") + std::strerror(errno);
      return;
    }
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("mounting a tmpfs needs root (CAP_SYS_ADMIN): ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

int64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

TEST_F(RestoreTest, NamedPipesAreMadeAndDeviceNodesPassedOver) {
  writeTextFile(source_ / "a.txt", "a\n");
  ASSERT_EQ(::mkfifo((source_ / "pipe").c_str(), 0640), 0);
  // Only root may make a device node; without one the pipe is still tested.
  const bool device = ::mknod((source_ / "null-dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (!device) {
    std::cerr << "no device node (making one needs root): " << std::strerror(errno) << "\n";
  }
  backUp();

  ProcessResult verify = ostrel({"--verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("[verify] 恢复时将创建命名管道: pipe\n"));
  if (device) {
    EXPECT_THAT(verify.out, HasSubstr("[warn] 恢复时将跳过设备文件: null-dev\n"));
  }
  EXPECT_THAT(verify.out, HasSubstr("[done] ✅ 备份可以恢复"));

  const std::string dir = place_ / "out";
  ProcessResult restore = ostrel({"--restore", "--to=" + dir});
  ASSERT_EQ(restore.status, 0) << restore.out;
  EXPECT_THAT(restore.out, HasSubstr("[restore] 已创建命名管道: pipe\n"));
  if (device) {
    EXPECT_THAT(restore.out, HasSubstr("[warn] 跳过设备文件: null-dev\n"));
  }
  EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"a.txt", "pipe"}));
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RestoreTest, ASparseFileIsRestoredSparse) {
  const std::string file = source_ / "disk.img";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 16 << 20), 6);
    ASSERT_EQ(::ftruncate(fd, 32 << 20), 0);  // ends in a hole
    ::close(fd);
  }
  if (allocatedBytes(file) > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
  backUp();
  const std::string dir = place_ / "out";
  ProcessResult r = ostrel({"--restore", "--to=" + dir});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readTextFile(dir + "/disk.img"), readTextFile(file));
  EXPECT_LT(allocatedBytes(dir + "/disk.img"), 1 << 20);
}

TEST_F(RestoreTest, ADiskTooSmallIsToldBeforeTheDownloadOrByTheSystem) {
  writeTextFile(source_ / "big.bin", patternBytes(12 << 20));
  backUp();
  SmallDisk disk(place_ / "small", "8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string dir = place_ / "small/out";

  // The run's record knows the content's size: refused before the download.
  ProcessResult refused = ostrel({"--restore", "--to=" + dir});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out,
              HasSubstr("[error] 恢复备份失败: 磁盘空间不足: 需要约 " + formatSize(12 << 20) +
                        "，可用 " + formatSize(8 << 20) + "\n"));
  EXPECT_FALSE(objectRequested());

  // Without the records the disk fills up, and the system's reason is told.
  ASSERT_EQ(::unlink((work_ / "logs/last-run.json").c_str()), 0);
  ASSERT_EQ(::unlink((work_ / "logs/last-success.json").c_str()), 0);
  ProcessResult full = ostrel({"--restore", "--to=" + dir});
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_THAT(full.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: 写入恢复的文件失败: "));
  EXPECT_THAT(full.out, HasSubstr("big.bin: Write failed: No space left on device"));
  EXPECT_TRUE(entriesOf(place_ / "small").empty());
}

}  // namespace
}  // namespace ostrel::testing
