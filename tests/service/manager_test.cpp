// The LaunchAgent manager on a machine without launchd: every step up to the
// first launchctl command happens, and the failures carry the runner's text.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.h"
#include "gtest/gtest.h"
#include "service/launch_agent_plist.h"
#include "service/process.h"
#include "service/service_manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::readTextFile;
using testing::ScopedChdir;
using testing::TempDir;

// The tests compare this text in full. Install, Start, Stop and the unload warning put their own
// step text before it, while LastError holds it bare.
constexpr const char* kNoLaunchctl = "exec: \"launchctl\": executable file not found in $PATH";

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // literals. The old value is copied because a later setenv may invalidate what getenv returned.
  // A null value unsets the variable, while "" sets it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than left empty, since programs can
  // tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Without a value the variable did not exist; an empty string means it existed and was empty.
  std::optional<std::string> old_;
};

// Sets the file creation mask for the scope of the object.
class ScopedUmask {
 public:
  // umask has no separate read call: setting the new mask is what returns the old one. The mask
  // belongs to the whole process, so files made by other threads are affected too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each test gets a fresh HOME and working directory and a short PATH, all in place before SetUp
// runs because they are members. The real manager then works on real files under that HOME, and
// the tests compare its Status, its printed lines and what is on disk.
class ManagerWithoutLaunchd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((work_ / "logs").c_str(), 0755), 0);
    // Every expected failure rests on this. Where launchctl can be found in /usr/bin or /bin, the
    // test stops here instead of loading a job into the user's launchd.
    ASSERT_EQ(lookPath("launchctl"), "");
  }

  std::string plistPath() const { return home_ / "Library/LaunchAgents/com.ostrel.daemon.plist"; }

  // What a call printed, without the time stamps of its log lines.
  template <class F>
  std::string printed(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    // Log lines still pending must be written out before the capture ends, or they would be
    // missing from the returned text.
    flushLogs();
    return stripStamps(::testing::internal::GetCapturedStdout());
  }

  // Every line comes back with a line feed, even a last one that had none: "a\nb" becomes
  // "a\nb\n". Text already ending in a line feed gains no empty line, because pos then equals the
  // size and the loop ends.
  static std::string stripStamps(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t lf = text.find('\n', pos);
      std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
      // A stamp is recognised by its brackets at bytes 0 and 20, so 19 bytes lie between them;
      // cutting 22 bytes also takes the space after it. "[info] ..." without a stamp has no
      // bracket at byte 20 and stays whole.
      if (line.size() > 22 && line[0] == '[' && line[20] == ']') line = line.substr(22);
      out += line + "\n";
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
    return out;
  }

  // The order of these members matters. The directories must exist before the objects that use
  // their paths, and destruction runs backwards, so the environment and the working directory are
  // restored before the directories go.
  TempDir home_;
  TempDir work_;
  ScopedChdir chdir_{work_.path()};
  ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
  ScopedEnv pathEnv_{"PATH", "/usr/bin:/bin"};
};

// The install writes the plist, fails at the load step, and takes the plist
// away again: nothing says "installed" afterwards.
TEST_F(ManagerWithoutLaunchd, InstallThatFailsAtLoadLeavesNoPlist) {
  auto m = getServiceManager();
  Status r;
  std::string out = printed([&] { r = m->Install(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("加载 LaunchAgent 失败: ") + kNoLaunchctl);
  EXPECT_EQ(out, "[info] 正在安装 macOS LaunchAgent 服务...\n");

  EXPECT_FALSE(testing::pathExists(plistPath()));
  struct stat st;
  ASSERT_EQ(::stat((home_ / "Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The job's output directory is there before launchctl is asked to load it.
  ASSERT_EQ(::stat(launchAgentLogDirectory(getCurrentExecutablePath()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The failed listing leaves auto-start off.
  ServiceStatus s = getServiceStatus();
  EXPECT_FALSE(s.Installed);
  EXPECT_FALSE(s.AutoStart);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.PID, 0);
  ASSERT_TRUE(s.LastError);
  EXPECT_EQ(s.LastError->message(), kNoLaunchctl);
  EXPECT_EQ(getAutoStartStatusText(), "○ 已禁用");
  EXPECT_FALSE(getMacOSServiceStatus().Running);
}

// A launchctl stand-in in its own directory, put first on the PATH: `load`
// ends with `loadStatus` after writing down the plist it was given.
class ManagerWithStandIn : public ManagerWithoutLaunchd {
 protected:
  void useLaunchctl(int loadStatus) {
    testing::writeTextFile(bin_ / "launchctl",
                           "#!/bin/sh\n[ \"$1\" = load ] && cat \"$2\" > \"$(dirname \"$0\")/loaded\"\n"
                           "exit " + std::to_string(loadStatus) + "\n",
                           0755);
    path_.emplace("PATH", (bin_.path() + ":/usr/bin:/bin").c_str());
  }
  std::string loaded() const { return readTextFile(bin_ / "loaded"); }

  TempDir bin_;
  std::optional<ScopedEnv> path_;
};

// Installed over an earlier file: the new content is what launchctl loads,
// and the file keeps its mode.
TEST_F(ManagerWithStandIn, InstallReplacesAnEarlierFile) {
  useLaunchctl(0);
  ASSERT_EQ(::mkdir((home_ / "Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ / "Library/LaunchAgents").c_str(), 0700), 0);
  testing::writeTextFile(plistPath(), std::string(10000, 'x'), 0600);
  Status r;
  (void)printed([&] { r = getServiceManager()->Install(); });
  ASSERT_TRUE(r) << r.error().message();
  const std::string plist = launchAgentPlist("com.ostrel.daemon", getCurrentExecutablePath());
  EXPECT_EQ(readTextFile(plistPath()), plist);
  EXPECT_EQ(loaded(), plist);
  struct stat st;
  ASSERT_EQ(::stat(plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode
}

// A load that fails, with launchctl missing or failing, puts back what was
// there before: the earlier content with its mode, or no file.
TEST_F(ManagerWithStandIn, AFailedLoadPutsBackWhatWasThere) {
  for (bool standIn : {false, true}) {
    SCOPED_TRACE(standIn ? "launchctl fails" : "no launchctl");
    if (standIn) useLaunchctl(1);
    ASSERT_EQ(::system(("mkdir -p '" + home_ / "Library/LaunchAgents'").c_str()), 0);
    testing::writeTextFile(plistPath(), "an earlier plist", 0600);
    Status r;
    (void)printed([&] { r = getServiceManager()->Install(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("加载 LaunchAgent 失败: ")) << r.error().message();
    EXPECT_EQ(readTextFile(plistPath()), "an earlier plist");
    struct stat st;
    ASSERT_EQ(::stat(plistPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(::unlink(plistPath().c_str()), 0);
    (void)printed([&] { r = getServiceManager()->Install(); });
    ASSERT_FALSE(r);
    EXPECT_FALSE(testing::pathExists(plistPath()));
    if (standIn) {
      EXPECT_EQ(loaded(), launchAgentPlist("com.ostrel.daemon", getCurrentExecutablePath()));
    }
  }
}

// A regular file named Library blocks the path whatever the user's permissions, so this fails for
// root as well. The system's error must stay reachable as the cause.
TEST_F(ManagerWithoutLaunchd, InstallReportsADirectoryThatCannotBeMade) {
  testing::writeTextFile(home_ / "Library", "a file where a directory belongs");
  Status r;
  (void)printed([&] { r = getServiceManager()->Install(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建 LaunchAgents 目录失败: "))
      << r.error().message();
  EXPECT_NE(r.error().cause(), nullptr);
}

// Restart passes on the error of its stop step unchanged, without a prefix of its own, so its text
// equals that of Stop.
TEST_F(ManagerWithoutLaunchd, StartStopAndRestartFailWithTheRunnersText) {
  auto m = getServiceManager();
  Status start, stop, restart;
  EXPECT_EQ(printed([&] { start = m->Start(); }), "[info] 正在启动服务...\n");
  EXPECT_EQ(printed([&] { stop = m->Stop(); }), "[info] 正在停止服务...\n");
  auto begin = std::chrono::steady_clock::now();
  // A failed stop ends the restart at once: no pause, no start.
  EXPECT_EQ(printed([&] { restart = m->Restart(); }), "[info] 正在停止服务...\n");
  // The printed text shows that no start was tried; the time limit is what shows that the pause
  // was skipped. The steady clock is not disturbed by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  ASSERT_FALSE(start);
  ASSERT_FALSE(stop);
  ASSERT_FALSE(restart);
  EXPECT_EQ(start.error().message(), std::string("启动服务失败: ") + kNoLaunchctl);
  EXPECT_EQ(stop.error().message(), std::string("停止服务失败: ") + kNoLaunchctl);
  EXPECT_EQ(restart.error().message(), std::string("停止服务失败: ") + kNoLaunchctl);
}

TEST_F(ManagerWithoutLaunchd, UninstallOnlyWarnsAboutUnloadAndRemovesThePlist) {
  ASSERT_EQ(::system(("mkdir -p '" + home_ / "Library/LaunchAgents'").c_str()), 0);
  testing::writeTextFile(plistPath(),
                         launchAgentPlist("com.ostrel.daemon", getCurrentExecutablePath()));
  for (int round = 0; round < 2; ++round) {  // the second time the file is already gone
    SCOPED_TRACE(round);
    Status r;
    std::string out = printed([&] { r = getServiceManager()->Uninstall(); });
    EXPECT_TRUE(r);
    EXPECT_EQ(out, std::string("[info] 正在卸载 macOS LaunchAgent 服务...\n"
                               "[info] 正在停止服务...\n"
                               "[warn] 卸载服务失败: ") +
                       kNoLaunchctl +
                       "\n"
                       "[info] ✅ macOS LaunchAgent 服务卸载成功\n");
    EXPECT_FALSE(testing::pathExists(plistPath()));
  }
  ServiceStatus s = getServiceStatus();
  EXPECT_FALSE(s.Installed);
  EXPECT_FALSE(s.AutoStart);
}

TEST_F(ManagerWithoutLaunchd, UninstallReportsAPlistThatCannotBeRemoved) {
  // A non-empty directory in the plist's place cannot be unlinked.
  ASSERT_EQ(::system(("mkdir -p '" + plistPath() + "/x'").c_str()), 0);
  Status r;
  (void)printed([&] { r = getServiceManager()->Uninstall(); });
  ASSERT_FALSE(r);
  // Unlike a missing file, an entry that is there but cannot be removed is an error. The system's
  // reason after the last colon is left open.
  EXPECT_TRUE(r.error().message().starts_with("删除 plist 文件失败: remove " + plistPath() + ": "))
      << r.error().message();
}

TEST_F(ManagerWithoutLaunchd, PlistPathFollowsHome) {
  // These objects nest: noHome puts back the value with the slashes, then home puts back the
  // fixture's. Trailing slashes must not show in the path, so "/tmp/h//" gives the same result as
  // "/tmp/h".
  ScopedEnv home("HOME", (home_.path() + "//").c_str());
  EXPECT_EQ(launchAgentPlistPath(), plistPath());
  // An empty HOME is treated like one that is not set.
  ScopedEnv noHome("HOME", "");
  // Without HOME the account's home directory is used.
  EXPECT_TRUE(launchAgentPlistPath().ends_with("/Library/LaunchAgents/com.ostrel.daemon.plist"))
      << launchAgentPlistPath();
}

// launchd opens logs/daemon.log and logs/daemon-error.log in the program's
// directory itself and makes no directory for them.
TEST(LaunchAgentLogDirectory, IsMadeWithItsParentsAndKeptWhenThere) {
  TempDir root;
  // The mask is fixed because the exact mode is checked below; under a mask of 077 a directory
  // asked for with 0755 would end up as 0700.
  ScopedUmask umask(022);
  struct Case {
    std::string program;
    std::string made;
  } cases[] = {
      {root / "app/ostrel", root / "app/logs"},
      {root / "deep/er/ostrel", root / "deep/er/logs"},
      {root / "app/ostrel", root / "app/logs"},  // a second install finds it there
  };
  // The rows share one root and run in order, as the third relies on the directory made by the
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(launchAgentLogDirectory(c.program), c.made);
    Status r = makeLaunchAgentLogDirectory(c.program);
    ASSERT_TRUE(r) << r.error().message();
    struct stat st;
    ASSERT_EQ(::stat(c.made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // What the daemon wrote there stays.
  testing::writeTextFile(root / "app/logs/daemon.log", "earlier output\n");
  ASSERT_TRUE(makeLaunchAgentLogDirectory(root / "app/ostrel"));
  EXPECT_EQ(readTextFile(root / "app/logs/daemon.log"), "earlier output\n");
}

// An existing directory is accepted but an existing file is not. The expected reason is "Not a
// directory", where a bare mkdir on a taken name would report that the file exists.
TEST(LaunchAgentLogDirectory, AFileInItsPlaceIsAnError) {
  TempDir root;
  testing::writeTextFile(root / "logs", "not a directory");
  Status r = makeLaunchAgentLogDirectory(root / "ostrel");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (root / "logs") + ": Not a directory");
  EXPECT_EQ(readTextFile(root / "logs"), "not a directory");
}

// "unknown" has no directory part, so a log directory for it would be relative. Working inside
// root makes a wrongly created one appear where the test looks.
TEST(LaunchAgentLogDirectory, NothingIsMadeForAnUnknownProgram) {
  TempDir root;
  ScopedChdir in(root.path());
  ASSERT_TRUE(makeLaunchAgentLogDirectory("unknown"));
  EXPECT_FALSE(testing::pathExists(root / "logs"));
}

// The other tests ask for this path separately from Install, so it has to be the same each time.
// The expected ending is the test binary's name and must follow if the target is renamed.
TEST(ExecutablePath, AbsoluteAndUnchangedBetweenCalls) {
  std::string path = getCurrentExecutablePath();
  ASSERT_TRUE(path.starts_with("/")) << path;
  EXPECT_TRUE(path.ends_with("/service_unit_tests")) << path;
  EXPECT_EQ(getCurrentExecutablePath(), path);
}

}  // namespace
}  // namespace ostrel
