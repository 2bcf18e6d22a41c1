// The backup uploaded while its archive is written ([backup] stream = true),
// through the real binary against the COS test server: the stored archive
// read back by tar and by --restore, parts sent again or given up on, a
// damaged object, and tmp/ holding nothing of the archive meanwhile.
#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"
#include "support/pattern_bytes.h"
#include "support/pty_session.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Parts of 1 MiB, so that a few MiB of source make several.
const std::map<std::string, std::string> kSmallParts = {{"OSTREL_TEST_PART_SIZE", "1048576"}};

// Every name seen in a directory while the watch lasts, from its own thread.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(std::string dir) : dir_(std::move(dir)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir_, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
          std::lock_guard lock(mutex_);
          seen_.insert(it->path().filename().string());
        }
        std::this_thread::yield();
      }
    });
  }
  ~DirectoryWatch() { stop(); }
  std::set<std::string> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread thread_;
};

class StreamBackup : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    Config cfg = cos_.config();
    cfg.Backup.DataDir = source_.path();
    cfg.Backup.Stream = true;
    ASSERT_TRUE(saveConfig(work_ / "config/config.toml", cfg));
  }

  int uploadParts() const {
    int n = 0;
    for (const CosRequestRecord& r : cos_.requests("PUT")) {
      if (r.query.find("partNumber=") != std::string::npos && r.status == 200) ++n;
    }
    return n;
  }

  // The stored archive unpacked by tar and zstd themselves: the source, or
  // when given its one file `name`.
  void expectTarReadsBack(const std::string& name = "") {
    const std::string dir = place_ / "by-tar";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeTextFile(place_ / "a.tar.zst", *cos_.readObject(archiveKey()));
    ProcessResult r = runProcess({"/bin/tar", "--zstd", "-xpf", place_ / "a.tar.zst", "-C", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    if (name.empty()) {
      expectSameTree(source_.path(), dir);
    } else {
      EXPECT_EQ(readTextFile(dir + "/" + name), readTextFile(source_ / name));
    }
  }
};

TEST_F(StreamBackup, AStreamedBackupRestoresByteForByte) {
  makeRichTree(source_.path());
  DirectoryWatch tmp(work_ / "tmp");
  ProcessResult r = ostrel({}, kSmallParts);
  const std::set<std::string> seen = tmp.stop();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string key = archiveKey();
  EXPECT_THAT(r.out, HasSubstr("[upload] 开始边压缩边上传: " + source_.path() + " → " + key));
  EXPECT_THAT(r.out, HasSubstr("[backup] 开始压缩打包 (zstd) " + source_.path() + " → " + key));
  EXPECT_THAT(r.out, Not(HasSubstr("开始上传文件")));
  EXPECT_THAT(r.out, HasSubstr("[upload] 进度: 100% (源 "));
  // The upload ends after the archive's sizes.
  EXPECT_LT(r.out.find("[backup] 压缩率: "), r.out.find("[upload] 进度: 100% (源 "));
  EXPECT_LT(r.out.find("[upload] 进度: 100% (源 "), r.out.find("[upload] 文件上传完成"));
  // The 20 MB file alone makes twenty parts; nothing is left open.
  EXPECT_GE(uploadParts(), 20);
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
  // Nothing of the archive was ever in tmp/: the lock file at most (and the
  // temporary it is written as before its rename).
  for (const std::string& name : seen) {
    EXPECT_TRUE(name == "backup.pid" || name.starts_with(".backup.pid.")) << name;
  }

  expectTarReadsBack();
  const std::string dir = place_ / "restored";
  ProcessResult restored = ostrel({"--restore", "--to=" + dir});
  ASSERT_EQ(restored.status, 0) << restored.out;
  expectSameTree(source_.path(), dir);
}

TEST_F(StreamBackup, AnArchiveSmallerThanOnePartGoesUpAsOnePut) {
  writeTextFile(source_ / "note.txt", "small\n");
  backUp();
  EXPECT_EQ(uploadParts(), 0);
  EXPECT_TRUE(cos_.requests("POST").empty());
  EXPECT_EQ(cos_.requests("PUT").size(), 1u);
  expectTarReadsBack("note.txt");
}

TEST_F(StreamBackup, APartRefusedTwiceIsSentAgainFromMemory) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{3} << 20));
  cos_.failPartNext(2, 2);
  ProcessResult r = ostrel({}, kSmallParts);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[warn] 上传分块 2 失败，准备重试（第 1/3 次，500ms 后重试）："));
  EXPECT_THAT(r.out, HasSubstr("[warn] 上传分块 2 失败，准备重试（第 2/3 次，1s 后重试）："));
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
  expectTarReadsBack("data.bin");
}

TEST_F(StreamBackup, APartRefusedThreeTimesLeavesNothingInTheBucket) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{4} << 20));
  cos_.failPartNext(2, 3);
  ProcessResult r = ostrel({}, kSmallParts);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("上传文件到 COS 失败（已重试 3 次）：上传分块 2 失败: "));
  EXPECT_THAT(r.out, Not(HasSubstr("文件上传完成")));
  EXPECT_THAT(cos_.keys(), IsEmpty());
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
  EXPECT_FALSE(pathExists(work_ / "tmp"));
}

TEST_F(StreamBackup, AnObjectOtherThanTheStreamIsRemoved) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{3} << 20));
  // Complete (the second POST, after Initiate) assembles the parts with one
  // byte flipped.
  cos_.damageNext("POST", 2);
  ProcessResult r = ostrel({}, kSmallParts);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("校验失败: 本地 CRC64 "));
  EXPECT_THAT(r.out, HasSubstr("[warn] 已删除 COS 上已损坏的文件: "));
  EXPECT_THAT(cos_.keys(), IsEmpty());
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
}

TEST_F(StreamBackup, ADamagedPartIsSentAgain) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{3} << 20));
  cos_.damageNext("PUT", 1, 2);
  ProcessResult r = ostrel({}, kSmallParts);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[warn] 上传分块 2 失败，准备重试（第 1/3 次，500ms 后重试）：校验失败"));
  expectTarReadsBack("data.bin");
}

// Ctrl-C while parts are on their way: the upload is aborted, nothing of it
// is left in the bucket, and the program ends with 130.
TEST_F(StreamBackup, InterruptMidStreamAbortsTheUpload) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{4} << 20));
  // The first part is refused once and then held after its first bytes:
  // its retry warning shows the upload under way.
  cos_.failPartNext(1, 1);
  cos_.stallNext("PUT", 2, 200'000);
  writeTextFile(work_ / "input", "");
  PtyOptions po{.cwd = work_.path(),
                // Standard input from a file: the one-shot, in a terminal.
                .args = {"-c", "exec \"$0\" <input", ostrelBinary()},
                .env = cos_.env(),
                .unsetEnv = CosServer::envToUnset(),
                .program = "/bin/sh"};
  for (const auto& [name, value] : kSmallParts) po.env[name] = value;
  PtySession s(po);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.waitFor("[warn] 上传分块 1 失败，准备重试（第 1/3 次", 60)) << s.text();
  ::kill(s.pid(), SIGINT);
  EXPECT_EQ(s.waitExit(), 130) << s.text();
  EXPECT_TRUE(s.waitFor("[warn] 备份已取消")) << s.text();
  EXPECT_EQ(s.text().find("[error]"), std::string::npos) << s.text();
  EXPECT_THAT(cos_.keys(), IsEmpty());
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty()) << s.text();
  EXPECT_FALSE(pathExists(work_ / "tmp"));
}

}  // namespace
}  // namespace ostrel::testing
