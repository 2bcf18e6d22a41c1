// The one-shot backup with the settings for a shared laptop: exclude
// patterns against git's verdicts, the free-space check before the archive
// is written, and none of it showing while the settings are absent.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/config.h"
#include "core/text.h"
#include "gtest/gtest.h"
#include "notify/run_record.h"
#include "support/cos_server.h"
#include "support/git_ignore.h"
#include "support/pattern_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::runProcess;
using testing::TempDir;
using testing::withoutLogStamps;
using testing::writeTextFile;

class OneShotLaptop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cos_.ok());
    cfg_ = cos_.config();
    cfg_.Backup.DataDir = source_.path();
  }

  // Runs the one-shot backup in `work` (the working directory).
  ProcessResult runOnce(const std::string& work,
                        const std::map<std::string, std::string>& env = {}) {
    ::mkdir((work + "/config").c_str(), 0755);
    EXPECT_TRUE(saveConfig(work + "/config/config.toml", cfg_));
    ProcessOptions po{.cwd = work, .stdinText = "", .timeoutSeconds = 90};
    cos_.applyTo(po);
    for (const auto& [name, value] : env) po.env[name] = value;
    return testing::runOstrel({}, po);
  }

  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    for (const auto& k : cos_.keys()) {
      if (k.ends_with(".tar.zst")) out.push_back(k);
    }
    return out;
  }

  // The entry names of the one stored archive, without a directory's "/".
  std::set<std::string> storedNames() {
    const auto keys = archives();
    EXPECT_EQ(keys.size(), 1u);
    if (keys.empty()) return {};
    TempDir dl;
    writeTextFile(dl / "a.tar.zst", *cos_.readObject(keys[0]));
    auto listed = runProcess({"/bin/tar", "--zstd", "-tf", dl / "a.tar.zst"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> names;
    std::istringstream in(listed.out);
    for (std::string name; std::getline(in, name);) {
      if (name.ends_with('/')) name.pop_back();
      names.insert(name);
    }
    return names;
  }

  CosServer cos_;
  TempDir work_;
  TempDir source_;
  Config cfg_;
};

TEST_F(OneShotLaptop, ExcludedEntriesAreLeftOutAsGitWouldAndCounted) {
  testing::makeExcludeFixture(source_.path());
  cfg_.Backup.Exclude =
      std::vector<std::string>{".DS_Store", "node_modules/", "*.tmp", "/build/", "!keep.tmp"};
  ProcessResult r = runOnce(work_.path());
  ASSERT_EQ(r.status, 0) << r.out;

  const std::set<std::string> kept = testing::gitKeptPaths(source_.path(), *cfg_.Backup.Exclude);
  EXPECT_EQ(storedNames(), kept);
  // What the walk passed over: three .DS_Store files, two node_modules
  // directories, three .tmp files and build/, each counted once. The source
  // directory itself is processed too.
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("[backup] 文件处理统计: 成功 " + std::to_string(kept.size() + 1) +
                     " 个，跳过 0 个\n[backup] 已排除 9 个条目\n"),
            std::string::npos)
      << r.out;
}

TEST_F(OneShotLaptop, WithoutTheSettingsNothingNewIsSaidOrLeftOut) {
  testing::makeExcludeFixture(source_.path());
  ProcessResult r = runOnce(work_.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(storedNames(), testing::treePaths(source_.path())) << r.out;
  for (const char* text : {"已排除", "排除规则", "限速", "磁盘空间"}) {
    EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  // The saved configuration has no line for a setting that was absent.
  const std::string saved = testing::readTextFile(work_ / "config/config.toml");
  EXPECT_EQ(saved.find("exclude"), std::string::npos);
  EXPECT_EQ(saved.find("upload_limit"), std::string::npos);
}

// A small file system mounted for the test's working directory; needs root.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& size) : dir_(dir) {
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(OneShotLaptop, TooLittleRoomForTheArchiveFailsBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // Without it a short disk streams the archive instead.
  cfg_.Backup.Stream = false;
  // 80 MB of room: the 64 MiB margin fits, 20 MB of source on top does not.
  const std::string work = work_ / "small";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  SmallFileSystem fs(work, "80m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();

  constexpr int64_t kSource = 20'000'000;
  writeTextFile(source_ / "big.bin", testing::patternBytes(kSource));
  ProcessResult r = runOnce(work);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string needed = formatSize(kSource + (int64_t{64} << 20));
  EXPECT_NE(withoutLogStamps(r.out).find("磁盘空间不足: 需要约 " + needed + "，可用 "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("开始压缩打包"), std::string::npos) << r.out;
  EXPECT_FALSE(testing::pathExists(work + "/tmp"));
  EXPECT_TRUE(cos_.requests("PUT").empty());
  EXPECT_TRUE(archives().empty());

  // The last success compressed its source to a hundredth: the same source
  // is now expected to need 0.2 MB and the margin, which fits.
  RunRecord last;
  last.start = absl::Now() - absl::Hours(25);
  last.end = last.start + absl::Minutes(1);
  last.trigger = "one-shot";
  last.outcome = "done";
  last.archiveName = "backup-20260101-020000.tar.zst";
  last.sourceBytes = 100'000'000;
  last.archiveBytes = 1'000'000;
  last.cosKey = "backup/backup-20260101-020000.tar.zst";
  writeTextFile(work + "/logs/last-success.json", encodeRunRecord(last));
  ProcessResult fits = runOnce(work);
  EXPECT_EQ(fits.status, 0) << fits.out;
  EXPECT_EQ(fits.out.find("磁盘空间不足"), std::string::npos) << fits.out;
  EXPECT_EQ(archives().size(), 1u);
}

// With `stream` absent a disk too short for the archive file streams it
// instead, and says so once; tmp/ holds nothing of it.
TEST_F(OneShotLaptop, TooLittleRoomForTheArchiveStreamsItWhenStreamIsUnset) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string work = work_ / "small";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  SmallFileSystem fs(work, "80m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();

  constexpr int64_t kSource = 20'000'000;
  writeTextFile(source_ / "big.bin", testing::patternBytes(kSource));
  ProcessResult r = runOnce(work);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("[warn] 磁盘空间不足以存放归档，改为边压缩边上传\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("磁盘空间不足: "), std::string::npos) << out;
  EXPECT_NE(out.find("开始边压缩边上传: "), std::string::npos) << out;
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(cos_.readObject(archives()[0])->size() > kSource, true);
  EXPECT_EQ(storedNames(), (std::set<std::string>{"big.bin"}));
  EXPECT_FALSE(testing::pathExists(work + "/tmp"));
}

// Parts too large for the memory budget would be spooled to tmp/, but the
// disk that made the run stream has no room for two of them either: they
// are held in memory, and the backup is made.
TEST_F(OneShotLaptop, ADiskTooShortToSpoolPartsHoldsThemInMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string work = work_ / "small";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  SmallFileSystem fs(work, "6m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();

  constexpr int64_t kSource = 20'000'000;
  writeTextFile(source_ / "big.bin", testing::patternBytes(kSource));
  // Parts of 8 MiB within a budget of 16 MiB: one alone would fill the disk.
  ProcessResult r = runOnce(work, {{"OSTREL_TEST_PART_SIZE", "8388608"},
                                   {"OSTREL_TEST_MEMORY_BUDGET", "16777216"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("开始边压缩边上传: "), std::string::npos) << r.out;
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(storedNames(), (std::set<std::string>{"big.bin"}));
  EXPECT_FALSE(testing::pathExists(work + "/tmp"));
}

// The disk fills up while the archive is written: the run fails once with
// the system's reason, not with a warning for every file still to come, and
// no partial archive is left.
TEST_F(OneShotLaptop, ADiskThatFillsUpWhileArchivingFailsTheRunOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string work = work_ / "small";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  SmallFileSystem fs(work, "66m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  // The last success compressed to a hundredth, so the check before writing
  // expects the 64 MiB margin and little more; this source does not compress.
  RunRecord last;
  last.start = absl::Now() - absl::Hours(25);
  last.end = last.start + absl::Minutes(1);
  last.trigger = "one-shot";
  last.outcome = "done";
  last.sourceBytes = 100'000'000;
  last.archiveBytes = 1'000'000;
  ASSERT_EQ(::mkdir((work + "/logs").c_str(), 0755), 0);
  writeTextFile(work + "/logs/last-success.json", encodeRunRecord(last));
  // More than two workers' encoder holds at once (its input ring of 32 MiB
  // jobs: 128 MiB), so that it must write out while the pass goes on.
  constexpr size_t kFile = 10'000'000;
  constexpr size_t kFiles = 15;
  const std::string noise = testing::patternBytes(kFiles * kFile);
  for (size_t i = 0; i < kFiles; ++i) {
    writeTextFile(source_ / ("f" + std::to_string(10 + i)), noise.substr(i * kFile, kFile));
  }
  ASSERT_EQ(::mkdir((source_ / "z").c_str(), 0755), 0);
  for (int i = 0; i < 100; ++i) writeTextFile(source_ / ("z/" + std::to_string(i)), "small");
  // Two compression workers, so that the disk fills while the pass writes:
  // with one per processor of a large machine the encoder's jobs could hold
  // the whole source until its close.
  cfg_.Backup.Threads = 2;

  ProcessResult r = runOnce(work);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("[error] 压缩失败: 写入压缩文件失败: write tmp/backup-"), std::string::npos)
      << out;
  size_t full = 0;
  for (size_t at = 0; (at = out.find("No space left on device", at)) != std::string::npos; ++at) {
    ++full;
  }
  EXPECT_EQ(full, 1u) << out;
  EXPECT_EQ(out.find("跳过"), std::string::npos) << out;
  EXPECT_EQ(out.find("文件处理统计"), std::string::npos) << out;
  EXPECT_FALSE(testing::pathExists(work + "/tmp"));
  EXPECT_TRUE(cos_.requests("PUT").empty());
  auto record = readRunRecord(work + "/logs/last-run.json");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->outcome, "failed");
  EXPECT_EQ((*record)->failedStage, "archive");
  const std::string error = (*record)->error.value_or("");
  EXPECT_TRUE(error.starts_with("压缩失败: 写入压缩文件失败: write tmp/backup-")) << error;
  EXPECT_TRUE(error.ends_with(": No space left on device")) << error;
}

}  // namespace
}  // namespace ostrel
