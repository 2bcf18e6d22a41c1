// The backup uploaded while its archive is written ([backup] stream = true),
// through the real binary against the COS test server: the stored archive
// read back by tar and by --restore, parts sent again or given up on, a
// damaged object, and tmp/ holding nothing of the archive meanwhile.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The spool files in `work`/tmp/ from inotify's events, in their order:
// how many there were at most at once, and how many came in all. The watch
// of tmp/ starts as the run creates it (a listing then finds what came
// before the watch).
class SpoolWatch {
 public:
  explicit SpoolWatch(std::string work) : work_(std::move(work)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::pipe(stop_) != 0) return;
    workWatch_ = ::inotify_add_watch(fd_, work_.c_str(), IN_CREATE);
    thread_ = std::thread([this] { run(); });
  }
  ~SpoolWatch() { stop(); }
  bool ok() const { return workWatch_ >= 0; }
  void stop() {
    if (thread_.joinable()) {
      (void)::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    fd_ = stop_[0] = stop_[1] = -1;
  }
  int mostAtOnce() const { return most_; }
  int created() const { return created_; }
  const std::set<std::string>& others() const { return others_; }

 private:
  static bool isSpool(const std::string& name) { return name.ends_with(".spool"); }
  void added(const std::string& name) {
    if (!isSpool(name)) {
      others_.insert(name);
      return;
    }
    if (present_.insert(name).second) {
      ++created_;
      most_ = std::max(most_, static_cast<int>(present_.size()));
    }
  }
  void run() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      const bool stopping = fds[1].revents != 0;
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          const std::string name = e->len > 0 ? e->name : "";
          if (e->wd == workWatch_ && name == "tmp" && (e->mask & IN_ISDIR)) {
            const std::string tmp = work_ + "/tmp";
            tmpWatch_ = ::inotify_add_watch(fd_, tmp.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO);
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(tmp, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
              added(it->path().filename().string());
            }
          } else if (e->wd == tmpWatch_ && (e->mask & (IN_CREATE | IN_MOVED_TO))) {
            added(name);
          } else if (e->wd == tmpWatch_ && (e->mask & IN_DELETE)) {
            present_.erase(name);
          }
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (stopping) return;
    }
  }

  std::string work_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int workWatch_ = -1;
  int tmpWatch_ = -1;
  std::thread thread_;
  std::set<std::string> present_;
  std::set<std::string> others_;
  int most_ = 0;
  int created_ = 0;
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

// Parts too large for the memory budget (a budget of 3 MiB for parts of
// 1 MiB) are spooled to tmp/, two at a time, and sent again from there.
TEST_F(StreamBackup, PartsTooLargeForTheBudgetAreSpooledTwoAtATime) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{6} << 20));
  cos_.failPartNext(3, 2);
  std::map<std::string, std::string> env = kSmallParts;
  env["OSTREL_TEST_MEMORY_BUDGET"] = "3145728";
  SpoolWatch tmp(work_.path());
  ASSERT_TRUE(tmp.ok());
  ProcessResult r = ostrel({}, env);
  tmp.stop();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[warn] 上传分块 3 失败，准备重试（第 2/3 次"));
  EXPECT_GE(tmp.created(), 6);
  EXPECT_GE(tmp.mostAtOnce(), 1);
  EXPECT_LE(tmp.mostAtOnce(), 2);
  for (const std::string& name : tmp.others()) {
    EXPECT_TRUE(name == "backup.pid" || name.starts_with(".backup.pid.")) << name;
  }
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
  expectTarReadsBack("data.bin");
}

// The progress lines' form, their percentage from the content read (held at
// 99 while the upload goes on after the archive ended) and the last at 100.
TEST_F(StreamBackup, ProgressComesFromTheContentAndHoldsAt99UntilTheEnd) {
  writeTextFile(source_ / "data.bin", patternBytes(int64_t{3} << 20));
  // The archive is out of the compressor before its first part goes: the
  // part's retries come after the whole content was read.
  cos_.failPartNext(1, 2);
  std::map<std::string, std::string> env = kSmallParts;
  env["PROGRESS_INTERVAL"] = "50ms";
  ProcessResult r = ostrel({}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::regex form(
      R"(^\[upload\] 进度: +([0-9]+)% \(源 [0-9.]+ [kMG]?B/3\.1 MB\) 已上传 [0-9.]+ [kMG]?B )"
      R"([0-9.]+ [kMG]?B/s ETA (-|[0-9hms]+)$)");
  std::vector<int> percents;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("[upload] 进度:");
    if (at == std::string::npos) continue;
    line.erase(0, at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    percents.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(percents.size(), 2u) << r.out;
  EXPECT_EQ(percents.back(), 100);
  percents.pop_back();
  EXPECT_EQ(percents.back(), 99);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 0);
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
