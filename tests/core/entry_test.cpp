/*
 * Starts the real program in an empty or prepared temporary directory and judges it from outside,
 * by its exit status, its output and the files it leaves. The first start needs a terminal
 * session, because it ends in the interactive menu; the other runs go through runOstrel with no
 * terminal. Output is compared after the log stamps are removed, except where the screen is held
 * against the log file.
 */
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "notify/run_record.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::readTextFile;
using testing::runOstrel;
using testing::TempDir;
using testing::withoutLogStamps;

// The struct starts zeroed, so a path that stat cannot reach gives 0. No expectation here equals
// 0, and a missing file or directory fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Entry, FirstStartCreatesLayoutAndDefaultConfig) {
  // The three argument lists have to end in the same menu. The last one shows that --daemon does
  // not start the daemon when another word stands before it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--init"}, {"x", "--daemon"}}) {
    SCOPED_TRACE(args.empty() ? "no options" : args[0]);
    TempDir dir;
    // At a terminal the console opens. The dashboard's connection check of
    // the template's bucket meets a closed port on loopback, not the internet.
    testing::PtySession s(
        {.cwd = dir.path(), .args = args, .env = {{"HTTPS_PROXY", "http://127.0.0.1:1"}}});
    ASSERT_TRUE(s.waitFor("请输入选项 [1-8]: ")) << s.text();
    // At the main menu the end of input is an empty answer, which leaves the program with status
    // 0.
    s.sendEof();
    EXPECT_EQ(s.waitExit(), 0);
    EXPECT_TRUE(withoutLogStamps(s.text()).starts_with(
        "[init] 已生成默认配置文件 config/config.toml，请修改后重新运行。\n"
        "[init] 注意: Bucket 需为 'name-appid' 格式，Region 形如 ap-shanghai。\n"
        "[info] 已生成默认配置文件: config/config.toml\n"
        "[info] 请编辑配置文件设置腾讯云 COS 认证信息\n"
        "[info] 现在将启动交互式菜单进行配置...\n"))
        << s.text();
    for (const char* d : {"config", "logs", "tmp"}) {
      EXPECT_EQ(modeOf(dir / d), 0755u) << d;
    }
    EXPECT_EQ(modeOf(dir / "config/config.toml"), 0600u);
    EXPECT_EQ(readTextFile(dir / "config/config.toml").size(), 1090u);
    // The same five lines are in the day's log file.
    auto logged =
        testing::runProcess({"/bin/sh", "-c", "cat logs/backup-*.log"}, {.cwd = dir.path()});
    // Here the stamps stay in, so screen and log must agree on them too. The log is cut before the
    // words of the fifth line, which leaves four whole lines and the beginning of that one.
    EXPECT_TRUE(s.text().starts_with(logged.out.substr(0, logged.out.find("现在将启动"))))
        << logged.out;
  }
}

TEST(Entry, ExistingConfigIsNotRegenerated) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "config").c_str(), 0755), 0);
  // Mode 0640 is not the 0600 that a newly made configuration gets, so a file created afresh would
  // show by its mode as well as by its content.
  testing::writeTextFile(dir / "config/config.toml", "[cos]\nbucket = \"mine-1\"\n", 0640);
  auto r = runOstrel({}, {.cwd = dir.path(), .stdinText = ""});
  EXPECT_EQ(r.out.find("已生成默认配置文件"), std::string::npos) << r.out;
  EXPECT_EQ(readTextFile(dir / "config/config.toml"), "[cos]\nbucket = \"mine-1\"\n");
  EXPECT_EQ(modeOf(dir / "config/config.toml"), 0640u);
}

TEST(Entry, DaemonBranchFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    void (*setup)(const TempDir&);
    const char* line;
  };
  // The cases follow the order of the start: directories are made first, then the configuration is
  // read, then parsed. A directory named config.toml counts as an existing configuration, so no
  // default is generated and the reading fails.
  const Case cases[] = {
      {"config is a plain file",
       [](const TempDir& d) { testing::writeTextFile(d / "config", "x"); },
       "[error] 确保目录存在失败: 创建配置目录失败: "},
      {"configuration file unreadable",
       [](const TempDir& d) {
         ::mkdir((d / "config").c_str(), 0755);
         ::mkdir((d / "config/config.toml").c_str(), 0755);
       },
       "[error] 加载配置失败: 读取配置文件失败: "},
      {"configuration file malformed",
       [](const TempDir& d) {
         ::mkdir((d / "config").c_str(), 0755);
         testing::writeTextFile(d / "config/config.toml", "[cos]\nkeep_days = \"30\"\n");
       },
       "[error] 加载配置失败: 解析配置文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    auto r = runOstrel({"--daemon"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    const std::string out = withoutLogStamps(r.out);
    EXPECT_NE(out.find(c.line), std::string::npos) << r.out;
    // The error line is also in the log file when there is a logs directory.
    if (testing::pathExists(dir / "logs")) {
      auto logged =
          testing::runProcess({"/bin/sh", "-c", "cat logs/backup-*.log"}, {.cwd = dir.path()});
      EXPECT_NE(withoutLogStamps(logged.out).find(c.line), std::string::npos) << logged.out;
    }
  }
}

// --status: the records as JSON, and whether the last success is younger
// than the alarm age, for a monitoring script.
TEST(Entry, StatusPrintsTheRecordsAndTellsAFreshSuccess) {
  struct Case {
    const char* name;
    std::optional<absl::Duration> successAge;  // none: no records at all
    std::string config;                        // "" : no configuration file
    int status;
  };
  // With no configuration the limit is 48 hours: 1 is fresh, 49 is stale. Raising it to 72 makes
  // the same 49 fresh. The ages keep an hour or more from the limit, so the time the test takes
  // cannot tip a result.
  const std::vector<Case> cases = {
      {"fresh", absl::Hours(1), "", 0},
      {"stale", absl::Hours(49), "", 1},
      {"missing", std::nullopt, "", 1},
      {"stale for 48 h, fresh for 72", absl::Hours(49), "[notify]\nalert_after_hours = 72\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<RunRecord> success;
    if (c.successAge) {
      // writeRunRecords is given no path and works from the current directory, so the test has to
      // stand in the temporary one while it writes. The guard lasts until the end of this block.
      testing::ScopedChdir in(dir.path());
      RunRecord r;
      r.end = absl::Now() - *c.successAge;
      r.start = r.end - absl::Minutes(2);
      r.trigger = "daemon";
      r.outcome = "done";
      r.archiveBytes = 1234;
      ASSERT_TRUE(writeRunRecords(r));
      success = r;
    }
    if (!c.config.empty()) {
      ASSERT_EQ(::mkdir((dir / "config").c_str(), 0755), 0);
      testing::writeTextFile(dir / "config/config.toml", c.config);
    }
    auto r = runOstrel({"--status"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    // A stale or missing success is told by the status alone; nothing goes to the error output.
    EXPECT_EQ(r.err, "");
    // The one record, with the outcome done, is expected in both places of the pair. Without a
    // record both are empty, and the program still prints the pair and a newline.
    EXPECT_EQ(r.out, encodeRecordPair(success, success) + "\n");
    // Reading the records leaves no trace: no log, no directories made.
    EXPECT_FALSE(testing::pathExists(dir / "tmp"));
  }
}

}  // namespace
}  // namespace ostrel
