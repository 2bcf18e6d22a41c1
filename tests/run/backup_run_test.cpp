// BackupRun against real files and the COS test server: the outcome's fields,
// and tmp/ with the lock file gone on every path out of a run.
#include "run/backup_run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/crc64.h"
#include "core/backup_lock.h"
#include "core/fs.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transfer/log_capture.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using testing::pathExists;
using testing::readTextFile;
using testing::writeTextFile;

// What a run told its reporter, in order.
class RecordingReporter : public RunReporter {
 public:
  RunTrigger trigger() const override { return RunTrigger::OneShot; }
  void busy() override { calls.push_back("busy"); }
  void started() override {
    calls.push_back("started");
    // Thrown out of a callback, so the run has to be released while the stack unwinds.
    if (throwOnStart) throw std::runtime_error("reporter failed");
  }
  Status beforeArchive(int64_t sourceBytes) override {
    calls.push_back("beforeArchive " + std::to_string(sourceBytes));
    // The refusal ends the run as a failure of the archive stage, with this text after the stage's
    // own prefix.
    if (refuseArchive) return std::unexpected(Error("磁盘空间不足"));
    return ok();
  }
  void backupFailed(const RunOutcome::Failed& failed) override {
    calls.push_back("backupFailed " + failed.error.message());
  }
  void retentionFailed(const Error& error) override {
    calls.push_back("retentionFailed " + error.message());
  }
  void finished(const RunOutcome& outcome) override {
    calls.push_back("finished");
    // Copied, because the reference need not outlive this call.
    finishedWith = outcome;
    // tmp/ is gone by the time a caller hears the end.
    tmpGoneAtFinish = !pathExists("tmp");
  }

  std::vector<std::string> calls;
  // Stays empty until finished() is heard, which lets a test recognise a run that never got there.
  std::optional<RunOutcome> finishedWith;
  bool tmpGoneAtFinish = false;
  bool throwOnStart = false;
  bool refuseArchive = false;
};

class BackupRunTest : public TransferCosTest {
 protected:
  void SetUp() override {
    // The base class goes first; the configuration below is taken from cos_ and the source
    // directory is placed under work_.
    TransferCosTest::SetUp();
    cfg_ = cos_.config();
    cfg_.Backup.DataDir = work_.path() + "/src";
    ASSERT_TRUE(makeDirs(cfg_.Backup.DataDir, 0755));
    // 3000 bytes here and 5 in b.txt make the 3005 source bytes that the tests expect.
    writeTextFile(cfg_.Backup.DataDir + "/a.txt", std::string(3000, 'a'));
    writeTextFile(cfg_.Backup.DataDir + "/b.txt", "hello");
  }

  // Reads cfg_ and reporter_ at the time of the call, so a test arranges both beforehand.
  RunOutcome runOnce() { return BackupRun::runOnce(cfg_, client_, reporter_); }

  // Nothing of the run is left: no tmp/, no lock file.
  void expectReleased() {
    // The path is relative, so this looks in the process's current directory, where the tests also
    // write their own tmp/.
    EXPECT_FALSE(pathExists("tmp"));
    EXPECT_FALSE(pathExists(kPidFilePath));
  }

  Config cfg_;
  RecordingReporter reporter_;
};

TEST_F(BackupRunTest, DoneCarriesWhatCosConfirmed) {
  const RunOutcome outcome = runOnce();
  // failed() is null for a skipped or busy outcome, hence the check before its message is used.
  ASSERT_TRUE(outcome.done()) << (outcome.failed() ? outcome.failed()->error.message() : "");
  const RunOutcome::Done& done = *outcome.done();
  EXPECT_TRUE(std::regex_match(done.archiveName,
                               std::regex(R"(backup-\d{8}-\d{6}\.tar\.zst)")))
      << done.archiveName;
  EXPECT_EQ(done.key, "backup/" + done.archiveName);
  EXPECT_EQ(done.sourceBytes, 3005);
  const std::optional<std::string> stored = cos_.readObject(done.key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(done.archiveBytes, static_cast<int64_t>(stored->size()));
  ASSERT_TRUE(done.crc64);
  // The checksum is computed afresh from the object read back from the server, so the reported
  // value must describe what was stored and not just what was sent.
  EXPECT_EQ(*done.crc64, crc64Update(0, stored->data(), stored->size()));
  EXPECT_FALSE(done.retentionError);
  for (absl::Duration d : {done.archiveTime, done.uploadTime, done.retentionTime}) {
    EXPECT_GE(d, absl::ZeroDuration());
  }
  EXPECT_LE(outcome.start, outcome.end);
  // No value means that the outcome does not settle the program's exit status. In these tests only
  // an empty source gives one.
  EXPECT_FALSE(programEndStatus(outcome));
  EXPECT_EQ(reporter_.calls,
            (std::vector<std::string>{"started", "beforeArchive 3005", "finished"}));
  EXPECT_TRUE(reporter_.tmpGoneAtFinish);
  expectReleased();
}

TEST_F(BackupRunTest, RetentionFailureLeavesTheRunDone) {
  // Only the listing fails. The archive is already uploaded by then, so the outcome stays done and
  // carries the error in retentionError.
  cos_.failListingPage(1, 500);
  const RunOutcome outcome = runOnce();
  ASSERT_TRUE(outcome.done());
  ASSERT_TRUE(outcome.done()->retentionError);
  // Makes index 2 valid below: the calls are started, beforeArchive, retentionFailed, finished.
  ASSERT_EQ(reporter_.calls.size(), 4u);
  EXPECT_TRUE(reporter_.calls[2].starts_with("retentionFailed ")) << reporter_.calls[2];
  expectReleased();
}

// Every way a run can fail once it holds the lock: the stage, what the
// caller heard, and nothing left behind.
TEST_F(BackupRunTest, FailureInEachStageReleasesEverything) {
  // `arrange` changes the fixture just before the run, through captured references. Three refused
  // PUTs are enough for the upload to give up with the message that names three tries.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    RunStage stage;
    std::string errorStart;
  } cases[] = {
      {"source gone", [&] { cfg_.Backup.DataDir = work_.path() + "/missing"; },
       RunStage::Archive, "压缩失败: 计算源目录大小失败: "},
      {"check before writing", [&] { reporter_.refuseArchive = true; }, RunStage::Archive,
       "压缩失败: 磁盘空间不足"},
      {"upload refused", [&] { cos_.failNext("PUT", 3); }, RunStage::Upload,
       "上传文件到 COS 失败（已重试 3 次）："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept because the first case points DataDir at a missing directory; it is put back at the end
    // of each pass.
    const std::string source = cfg_.Backup.DataDir;
    // A fresh reporter clears the calls and refuseArchive. This must come before arrange(), which
    // may set refuseArchive again.
    reporter_ = RecordingReporter{};
    c.arrange();
    const RunOutcome outcome = runOnce();
    const RunOutcome::Failed* failed = outcome.failed();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->stage, c.stage);
    EXPECT_TRUE(failed->error.message().starts_with(c.errorStart)) << failed->error.message();
    EXPECT_FALSE(programEndStatus(outcome));
    // With fewer than two calls, size() - 2 would wrap around, as the size is unsigned.
    ASSERT_GE(reporter_.calls.size(), 2u);
    EXPECT_EQ(reporter_.calls[reporter_.calls.size() - 2],
              "backupFailed " + failed->error.message());
    EXPECT_EQ(reporter_.calls.back(), "finished");
    EXPECT_TRUE(reporter_.tmpGoneAtFinish);
    expectReleased();
    cfg_.Backup.DataDir = source;
    // Drops the server's arranged failures, so that one case cannot spill into the next.
    cos_.clearControls();
  }
  // Holds after all cases together: not even the refused upload left an object.
  EXPECT_TRUE(cos_.keys().empty());
}

TEST_F(BackupRunTest, EmptySourceIsSkippedAndEndsTheProgramWithZero) {
  const std::string empty = work_.path() + "/empty";
  // A directory that contains only an empty subdirectory still counts as an empty source.
  ASSERT_TRUE(makeDirs(empty + "/sub", 0755));
  cfg_.Backup.DataDir = empty;
  const RunOutcome outcome = runOnce();
  ASSERT_TRUE(outcome.skipped());
  EXPECT_TRUE(std::get<RunOutcome::SkippedEmptySource>(outcome.result)
                  .reason.is(ErrorKind::EmptySource));
  // A value of 0 is present here, unlike the missing value after a done, failed or busy run.
  EXPECT_EQ(programEndStatus(outcome), 0);
  expectReleased();
  EXPECT_TRUE(cos_.keys().empty());
}

// A run whose owner leaves early, or throws, still gives tmp/ and the lock back.
TEST_F(BackupRunTest, DestructorReleasesOnEarlyReturnAndException) {
  {
    // Claims without running further, as an owner that returns early would. The closing brace
    // destroys the claim, which must then clean up.
    auto claimed = BackupRun::claim(cfg_, reporter_);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(readTextFile(kPidFilePath), std::to_string(::getpid()));
    // Leaves something inside tmp/, so that the release has to remove contents and not just an
    // empty directory.
    writeTextFile("tmp/partial.tar.zst", "partial");
  }
  expectReleased();

  reporter_.throwOnStart = true;
  EXPECT_THROW(runOnce(), std::runtime_error);
  expectReleased();
  // The exception left runOnce before finished() was called, and still tmp/ and the lock were
  // given back.
  EXPECT_FALSE(reporter_.finishedWith);
}

// Moving the run moves the duty to release: the moved-from object leaves
// tmp/ to the new owner.
TEST_F(BackupRunTest, MovedRunReleasesOnce) {
  auto claimed = BackupRun::claim(cfg_, reporter_);
  ASSERT_TRUE(claimed);
  {
    // The duty passes from `claimed` to `moved` to `gone`, and the destruction of `gone` releases
    // at once.
    BackupRun moved(std::move(*claimed));
    { BackupRun gone(std::move(moved)); }
    expectReleased();
    // Stands for the tmp/ of a later run. `moved` is destroyed at the next brace, and tmp/other
    // surviving shows that it releases nothing more.
    ASSERT_TRUE(makeDirs("tmp", 0700));
    writeTextFile("tmp/other", "x");
  }
  EXPECT_EQ(readTextFile("tmp/other"), "x");
}

// Another run's lock: Busy, heard once, and its tmp/ as it was.
TEST_F(BackupRunTest, BusyLeavesTheOtherRunsTmpUntouched) {
  // The lock counts only while the process it names is alive, so `owner` has to outlive the run
  // below.
  testing::LiveProcess owner;
  ASSERT_TRUE(makeDirs("tmp", 0755));
  writeTextFile(kPidFilePath, std::to_string(owner.pid()));
  writeTextFile("tmp/backup-20240101-020000.tar.zst", "partial");
  const RunOutcome outcome = runOnce();
  EXPECT_TRUE(outcome.busy());
  EXPECT_FALSE(programEndStatus(outcome));
  // There is no "started", as the run ends at the claim, yet finished() is still called.
  EXPECT_EQ(reporter_.calls, (std::vector<std::string>{"busy", "finished"}));
  EXPECT_EQ(readTextFile(kPidFilePath), std::to_string(owner.pid()));
  EXPECT_EQ(readTextFile("tmp/backup-20240101-020000.tar.zst"), "partial");
  EXPECT_TRUE(cos_.requests("PUT").empty());
}

// A stale or missing lock: the claim empties tmp/ and writes this
// process's lock file.
TEST_F(BackupRunTest, ClaimEmptiesTmpAndTakesAStaleOrMissingLock) {
  // The leftover message is expected once in total, from the stale pass; a missing lock logs no
  // such line.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "missing");
    ASSERT_TRUE(makeDirs("tmp", 0755));
    writeTextFile("tmp/old.tar.zst", "old");
    if (stale) {
      // The child ends at once and waitpid reaps it, since an unreaped child would still exist as
      // a process. _exit skips the exit handlers and buffers copied from the parent.
      const pid_t dead = ::fork();
      if (dead == 0) ::_exit(0);
      ::waitpid(dead, nullptr, 0);
      writeTextFile(kPidFilePath, std::to_string(dead));
    }
    {
      auto claimed = BackupRun::claim(cfg_, reporter_);
      ASSERT_TRUE(claimed);
      EXPECT_FALSE(pathExists("tmp/old.tar.zst"));
      EXPECT_EQ(readTextFile(kPidFilePath), std::to_string(::getpid()));
    }
    expectReleased();
  }
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[info] 发现残留的PID文件，清理中..."), 1);
}

// tmp/ is 0700 and the archive 0600 while the upload is on its way, whatever
// the umask: the archive holds every file of the source.
TEST_F(BackupRunTest, TmpAndArchiveAreOwnerOnlyDuringTheUpload) {
  // Modes left to the umask would show up here: 022 turns the common 0777 and 0666 into 0755 and
  // 0644, and 0 leaves them as they are.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The PUT is stored whole, then its answer held back: the window in
    // which the modes are looked at.
    cos_.delayHeadersNext("PUT", absl::Seconds(8));
    // The umask belongs to the whole process, so it also covers the thread started next. It is put
    // back once the object is stored, when tmp/ and the archive already exist.
    const mode_t old = ::umask(mask);
    auto running = std::async(std::launch::async, [&] {
      // A reporter of its own, so that reporter_ is not shared between threads.
      RecordingReporter reporter;
      return BackupRun::runOnce(cfg_, client_, reporter);
    });
    std::vector<std::string> stored;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Looks every 20 ms for up to 60 seconds. A key in the list means that the body has arrived
    // while the run still waits for the answer, with the archive in place.
    while ((stored = cos_.keys()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(stored.size(), 1u);
    // Takes the part after the last slash: "backup/x.tar.zst" gives "tmp/x.tar.zst". In a key
    // without a slash, npos + 1 wraps to 0 and the whole key is used.
    const std::optional<std::string> archive = "tmp/" + stored[0].substr(stored[0].rfind('/') + 1);
    ::umask(old);
    ASSERT_TRUE(archive);
    struct stat st {};
    ASSERT_EQ(::stat("tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(archive->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(kPidFilePath, &st), 0);
    // For the lock file only the owner's read and write bits are required; the other bits are
    // masked out.
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    // get() waits for the run to end, which has to happen before the release can be checked.
    EXPECT_TRUE(running.get().done());
    expectReleased();
    cos_.clearControls();
    // The next pass waits for the list to become non-empty and expects exactly one key, so this
    // pass's object must go.
    for (const std::string& key : cos_.keys()) (void)client_->deleteObject(key);
  }
}

// The configuration's cap reaches the archive: the workers of the machine's
// plan, at most `threads`; a negative value is named and means no cap.
TEST(ArchiveTuningOfARun, ThreadsCapsTheMachinesPlan) {
  const MachineFacts machine{8, int64_t{16} << 30};
  struct Case {
    std::optional<int64_t> threads;
    int workers;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::nullopt, 8, {}},
      {0, 8, {}},
      {2, 2, {}},
      {64, 8, {}},
      {-3, 8, {"[warn] 压缩线程数配置无效，自动选择: -3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads.value_or(999));
    BackupConfig backup;
    backup.Threads = c.threads;
    ArchiveTuning tuning;
    const auto lines = testing::captureLog([&] { tuning = archiveTuning(backup, machine); });
    EXPECT_EQ(tuning.zstdWorkers, c.workers);
    EXPECT_EQ(tuning.zstdJobBytes, planCompression(machine, c.workers).jobBytes);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace ostrel
