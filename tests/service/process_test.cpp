// runCommand with real system commands: how a command is found, what it gets
// as input and arguments, where its output goes, and that it is reaped.
#include "service/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

const CommandOptions kCaptureBoth{.Stdout = ChildOutput::Capture, .Stderr = ChildOutput::Capture};

// No child of this process is left to wait for.
void expectNoChildLeft() {
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCommand, FailureTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"ostrel-no-such-command"},
       "exec: \"ostrel-no-such-command\": executable file not found in $PATH"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "exit 255"}, "exit status 255"},
      {{"false"}, "exit status 1"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: Terminated"},
  };
  for (const Case& c : cases) {
    auto r = runCommand(c.argv, kCaptureBoth);
    ASSERT_FALSE(r) << c.argv.back();
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(runCommand({"true"}));
  expectNoChildLeft();
}

TEST(RunCommand, AFileThatCannotRunFailsWithTheSystemsText) {
  testing::TempDir dir;
  testing::writeTextFile(dir / "data.txt", "not a program\n", 0644);
  auto r = runCommand({dir / "data.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec " + (dir / "data.txt") + ": permission denied");
  r = runCommand({dir / "missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec " + (dir / "missing") + ": no such file or directory");
  // Executable but not a format the system runs: posix_spawn's own error.
  testing::writeTextFile(dir / "garbage",
                         "\x7f"
                         "ELF garbage",
                         0755);
  r = runCommand({dir / "garbage"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exec " + (dir / "garbage") + ": "), std::string::npos)
      << r.error().message();
  expectNoChildLeft();
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, on both streams, the second written first:
  // reading one stream to its end before the other would hang.
  auto r = runCommand(
      {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero"},
      kCaptureBoth);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stderr, std::string(3000000, 'e'));
  EXPECT_EQ(r->Stdout, std::string(2000000, '\0'));
  expectNoChildLeft();
}

TEST(RunCommand, StandardInputIsEmptyUnlessInherited) {
  // `cat` would wait for a terminal or a pipe; it gets the null device.
  auto r = runCommand({"sh", "-c", "cat; echo end"}, kCaptureBoth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "end\n");
}

TEST(RunCommand, ArgumentsAreWordsWithoutAShell) {
  const std::vector<std::string> words = {"two words", "\"quoted\"", "'single'", "$(id)",
                                          "*",         "a;b|c&d",    "",         "`x`"};
  std::vector<std::string> argv = {"printf", "<%s>\\n"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = runCommand(argv, kCaptureBoth);
  ASSERT_TRUE(r);
  std::string expected;
  for (const auto& w : words) expected += "<" + w + ">\n";
  EXPECT_EQ(r->Stdout, expected);
}

TEST(RunCommand, OutputCanBeDiscardedPerStream) {
  auto r = runCommand({"sh", "-c", "echo out; echo err >&2"},
                      {.Stdout = ChildOutput::Capture, .Stderr = ChildOutput::Discard});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "");
}

// A child that outlives its limit is killed by its process ID and reaped,
// whether its output is captured or not; one that ends in time is not.
TEST(RunCommand, AChildPastItsTimeoutIsKilledAndReaped) {
  for (ChildOutput output : {ChildOutput::Capture, ChildOutput::Discard}) {
    SCOPED_TRACE(static_cast<int>(output));
    testing::TempDir dir;
    const std::string pidFile = dir / "pid";
    auto r = runCommand({"sh", "-c", "echo $$ > \"$0\"; exec sleep 600", pidFile},
                        {.Stdout = output, .Stderr = output, .Timeout = absl::Seconds(1)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::TimedOut));
    EXPECT_EQ(r.error().message(), "timed out after 1s: killed");
    const pid_t pid = static_cast<pid_t>(std::stol(testing::readTextFile(pidFile)));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    expectNoChildLeft();
  }
  auto quick = runCommand({"sh", "-c", "echo done"},
                          {.Stdout = ChildOutput::Capture, .Timeout = absl::Seconds(30)});
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->Stdout, "done\n");
  EXPECT_FALSE(runCommand({"false"}, {.Timeout = absl::Seconds(30)}).error().is(ErrorKind::TimedOut));
  expectNoChildLeft();
}

// The process group of the child, as it sees it (field 5 of /proc/self/stat).
TEST(RunCommand, NewProcessGroup) {
  const std::vector<std::string> argv = {"sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"};
  auto own = runCommand(argv, {.Stdout = ChildOutput::Capture, .NewProcessGroup = true});
  ASSERT_TRUE(own);
  std::istringstream in(own->Stdout);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pgid, pid);

  auto shared = runCommand(argv, {.Stdout = ChildOutput::Capture});
  ASSERT_TRUE(shared);
  std::istringstream in2(shared->Stdout);
  in2 >> pid >> pgid;
  EXPECT_EQ(pgid, static_cast<long>(::getpgrp()));
}

TEST(RunCommand, ProgramsAreFoundOnThePath) {
  testing::TempDir dir;
  testing::writeTextFile(dir / "ostrel-probe", "#!/bin/sh\necho found \"$@\"\n", 0755);
  testing::writeTextFile(dir / "not-executable", "#!/bin/sh\necho no\n", 0644);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
  auto r = runCommand({"ostrel-probe", "x y"}, kCaptureBoth);
  EXPECT_EQ(lookPath("not-executable"), "");
  EXPECT_EQ(lookPath("ostrel-probe"), dir / "ostrel-probe");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout, "found x y\n");
}

}  // namespace
}  // namespace ostrel
