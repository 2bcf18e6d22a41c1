/*
 * Drives the lock file functions against real tmp/ and logs/ directories in a temporary working
 * directory, checking the returned value, what becomes of the file and the line logged. Where
 * another user or a second contender is needed, a test forks and runs the helper program, whose
 * answer comes back through a pipe on its standard error. The helper works in the same directory,
 * so the files and log lines it leaves can be inspected here.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/backup_lock.h"
#include "gtest/gtest.h"
#include "logged_lines.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::countLogged;
using testing::loggedLines;
using testing::pathExists;
using testing::readTextFile;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeTextFile;

// The ID of a process that has ended and been reaped.
pid_t deadPid() {
  // Without the waitpid the ended child would stay a zombie, whose PID can still be signalled and
  // so would look alive. _exit keeps the child from running the test program's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class LockTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: cd_ needs the path of dir_, and is
  // gone before dir_ is.
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
};

TEST_F(LockTest, NoDirectoryOrNoFileIsFreeWithoutALogLine) {
  EXPECT_FALSE(checkBackupRunning());
  ASSERT_EQ(::mkdir("tmp", 0755), 0);
  EXPECT_FALSE(checkBackupRunning());
  EXPECT_TRUE(loggedLines().empty());
}

TEST_F(LockTest, ContentTable) {
  ASSERT_EQ(::mkdir("tmp", 0755), 0);
  testing::LiveProcess live;
  const std::string p = std::to_string(live.pid());
  const std::string dead = std::to_string(deadPid());
  const std::string running = "[warn] 检测到备份进程正在运行 (PID: " + p + ")";
  const std::string invalid = "[error] PID文件格式无效";
  const std::string stale = "[info] 发现残留的PID文件，清理中...";
  // Leading blanks and a plus sign are accepted and anything after the digits is ignored, so the
  // live PID followed by "abc" still counts as running. 99999999999999999999 is above the 64-bit
  // limit of 9223372036854775807 and is invalid. 4294967296 is 2^32: it parses but does not fit a
  // 32-bit pid_t, hence its own message. Cut to 32 bits it would be 0, which kill takes as the
  // caller's own process group.
  struct Case {
    std::string content;
    bool running;
    bool fileStays;
    std::string line;
  } cases[] = {
      {p, true, true, running},
      {p + "\n", true, true, running},
      {" " + p, true, true, running},
      {"\t\n " + p + "\n", true, true, running},
      {"+" + p, true, true, running},
      {p + "abc", true, true, running},
      {p + " 999", true, true, running},
      {"0", false, false, invalid},
      {"-5", false, false, invalid},
      {"abc", false, false, invalid},
      {"", false, false, invalid},
      {"\n", false, false, invalid},
      {"99999999999999999999", false, false, invalid},
      {"4294967296", false, false, "[error] 查找进程失败"},
      {dead, false, false, stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content: \"" + c.content + "\"");
    writeTextFile(kPidFilePath, c.content);
    const size_t before = loggedLines().size();
    EXPECT_EQ(checkBackupRunning(), c.running);
    EXPECT_EQ(pathExists(kPidFilePath), c.fileStays);
    const auto lines = loggedLines();
    // The log grows from case to case, so each is judged by the single line it adds. Stopping here
    // on a wrong count also keeps back() off an empty vector.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
    if (c.fileStays) {
      EXPECT_EQ(readTextFile(kPidFilePath), c.content);
    }
  }
}

TEST_F(LockTest, CurrentProcessIsRunning) {
  ASSERT_TRUE(createPidFile());
  EXPECT_TRUE(checkBackupRunning());
  EXPECT_EQ(countLogged("[warn] 检测到备份进程正在运行 (PID: " + std::to_string(::getpid()) + ")"),
            1);
}

TEST_F(LockTest, UnreadableFileStaysAndCountsAsFree) {
  // A directory in the file's place cannot be read as a file.
  ASSERT_EQ(::mkdir("tmp", 0755), 0);
  ASSERT_EQ(::mkdir(kPidFilePath, 0755), 0);
  // Unlike content that can be read but is invalid, which gets the file deleted, a failed read
  // leaves the path alone.
  EXPECT_FALSE(checkBackupRunning());
  EXPECT_TRUE(pathExists(kPidFilePath));
  EXPECT_EQ(countLogged("[error] 读取PID文件失败"), 1);
}

// Another user's live process may not be signalled; the file counts as
// stale. The test runs the check as the unprivileged user "nobody" on the
// file naming process 1.
TEST_F(LockTest, ProcessThatMayNotBeSignalledIsStale) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir("tmp", 0777), 0);
  // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022, so chmod sets it
  // again. Deleting a file takes write permission on its directory, which "nobody" needs here.
  ASSERT_EQ(::chmod("tmp", 0777), 0);
  ASSERT_EQ(::mkdir("logs", 0777), 0);
  ASSERT_EQ(::chmod("logs", 0777), 0);
  writeTextFile(kPidFilePath, "1");
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Exit codes 126 and 127 tell a failed switch of user from a failed exec.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(LOCK_RACE_HELPER, LOCK_RACE_HELPER, dir_.path().c_str(), "check",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  // The loop below ends only when every write end of the pipe is closed, which is why the parent
  // has closed its own copy first.
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "free\n");
  EXPECT_FALSE(pathExists(kPidFilePath));
  EXPECT_EQ(countLogged("[info] 发现残留的PID文件，清理中..."), 1);
}

TEST_F(LockTest, CreatePidFileWritesTheBarePidWithMode0644) {
  const mode_t old = ::umask(0);
  auto created = createPidFile();
  ::umask(old);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(readTextFile(kPidFilePath), std::to_string(::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(kPidFilePath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An existing file is replaced; nothing else is left in tmp/.
  writeTextFile(kPidFilePath, "123456789 and more");
  // The old content is longer than a PID, so writing over it without truncating would leave a tail
  // that the next check sees.
  ASSERT_TRUE(createPidFile());
  EXPECT_EQ(readTextFile(kPidFilePath), std::to_string(::getpid()));
  EXPECT_FALSE(pathExists("tmp/.backup.pid." + std::to_string(::getpid())));
  removePidFile();
  EXPECT_FALSE(pathExists(kPidFilePath));
  removePidFile();  // a missing file is no error
}

TEST_F(LockTest, CreatePidFileWhenTmpIsAPlainFile) {
  writeTextFile("tmp", "not a directory");
  auto created = createPidFile();
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with("创建临时目录失败: "))
      << created.error().message();
}

// Two processes reach the lock at the same moment; the one that takes it
// holds its run until the other one has decided. Exactly one may take it, and its lock file must not
// be removed by the other one emptying tmp/.
TEST_F(LockTest, TwoProcessesRacingOnlyOneWins) {
  // A winner removes tmp/ before it exits, so the next round starts without a lock file.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The start lies 50 ms ahead, time for both copies to be forked and loaded before they stop
    // spinning.
    const std::string start = std::to_string(ts.tv_sec * 1000000000LL + ts.tv_nsec + 50000000LL);
    std::vector<pid_t> children;
    std::vector<int> outputs;
    std::vector<int> inputs;  // closing one lets a copy that took the lock go
    for (int i = 0; i < 2; ++i) {
      int out[2];
      int in[2];
      ASSERT_EQ(::pipe(out), 0);
      ASSERT_EQ(::pipe(in), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 2);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        // A child's read reports the end of input only when no write end is open anywhere. The
        // second child inherits the first one's, and each child inherits its own; one that kept
        // its own would wait for ever.
        for (int fd : inputs) ::close(fd);
        ::close(in[1]);
        ::execl(LOCK_RACE_HELPER, LOCK_RACE_HELPER, dir_.path().c_str(), start.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(out[1]);
      ::close(in[0]);
      children.push_back(pid);
      outputs.push_back(out[0]);
      inputs.push_back(in[1]);
    }
    // The one that took the lock holds it until the other one has ended
    // (skipped, or failed), however late that one reached the lock.
    std::vector<int> statuses(2, -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (statuses[0] < 0 && statuses[1] < 0 && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < children.size(); ++i) {
        // waitpid gives 0 for a child still running, which is kept as -1. The loop stops after a
        // pass that reaped one, since asking again for a reaped child would fail and lose its
        // status.
        if (::waitpid(children[i], &statuses[i], WNOHANG) != children[i]) statuses[i] = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This releases whichever copy still holds the lock. If both took it, the loop above runs out
    // its 30 seconds and both end here, so the test fails on the counts instead of hanging.
    for (int fd : inputs) ::close(fd);
    std::vector<std::string> results;
    for (size_t i = 0; i < children.size(); ++i) {
      std::string text;
      char buf[256];
      ssize_t n;
      while ((n = ::read(outputs[i], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
      ::close(outputs[i]);
      int status = statuses[i];
      if (status < 0) ::waitpid(children[i], &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
      results.push_back(text);
    }
    // Both counts are needed: if both copies took the lock and one removed the other's file, the
    // results could be one "took broken" and one "took intact", giving took 1 but skipped 0.
    const int took = (results[0] == "took intact\n") + (results[1] == "took intact\n");
    const int skipped = (results[0] == "skipped\n") + (results[1] == "skipped\n");
    EXPECT_EQ(took, 1) << results[0] << results[1];
    EXPECT_EQ(skipped, 1) << results[0] << results[1];
  }
}

}  // namespace
}  // namespace ostrel
