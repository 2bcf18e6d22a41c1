// A stop signal during the daemon's run, as launchd sends it at logout: the
// first lets the run go on for a while and then cancels it, a second cancels
// it at once. The real daemon against the COS test server and its ping
// receiver, its clock moved just before the scheduled minute.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/config.h"
#include "daemon_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "notify/run_record.h"
#include "support/cos_server.h"
#include "support/pattern_bytes.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using testing::DaemonProcess;
using testing::pathExists;
using testing::TempDir;
using testing::writeTextFile;

struct Case {
  const char* name;
  std::vector<int> signals;  // sent one after the other
  // The run is let go on for this long before it is cancelled.
  std::chrono::seconds heldAtLeast;
  std::chrono::seconds endsWithin;  // of the first signal
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"SecondSignalCancelsAtOnce",
     {SIGTERM, SIGINT},
     std::chrono::seconds(0),
     std::chrono::seconds(2)},
    {"FirstSignalCancelsAfterTheGrace",
     {SIGTERM},
     std::chrono::seconds(11),
     std::chrono::seconds(20)},
};

class DaemonCancel : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (testing::fakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    ASSERT_TRUE(cos_.ok());
    ASSERT_EQ(::mkdir((dir_ / "config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "bin").c_str(), 0755), 0);
    writeTextFile(dir_ / "data/random.bin", testing::patternBytes(3 << 20));
    writeTextFile(dir_ / "bin/notify-send",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/received\"\n", 0755);
    Config cfg = cos_.config();
    cfg.Backup.DataDir = dir_ / "data";
    cfg.Backup.Schedule = {.Enabled = true, .Hour = 2, .Minute = 0, .Timezone = ""};
    cfg.Notify.Macos = true;
    cfg.Notify.Webhook = std::string("https://") + testing::kPingHost + "/ping/tok";
    ASSERT_TRUE(saveConfig(dir_ / "config/config.toml", cfg));
  }

  CosServer cos_;
  TempDir dir_;
};

TEST_P(DaemonCancel, EndsTheRunCleanlyAndStopsWithZero) {
  const Case& c = GetParam();
  // Every part is held by the server once its first bytes are in.
  cos_.stallNext("PUT", 8, 200'000);
  std::map<std::string, std::string> env = cos_.env();
  for (const std::string& name : CosServer::envToUnset()) env[name] = "";
  env["PROGRESS_INTERVAL"] = "50ms";
  env["OSTREL_TEST_MULTIPART_THRESHOLD"] = "1048576";
  env["OSTREL_TEST_PART_SIZE"] = "1048576";
  env["PATH"] = dir_ / "bin:" + std::getenv("PATH");
  DaemonProcess d(dir_.path(), "2026-01-01 01:59:58", "Europe/Berlin", env);
  ASSERT_FALSE(d.skipTo("[upload] 进度: ").empty()) << d.output();
  const auto first = std::chrono::steady_clock::now();
  for (int sig : c.signals) d.signal(sig);
  ASSERT_FALSE(d.skipTo("[warn] 正在取消备份...", 30000).empty()) << d.output();
  EXPECT_GE(std::chrono::steady_clock::now() - first, c.heldAtLeast);
  EXPECT_EQ(d.waitExit(30000), 0) << d.output();
  EXPECT_LT(std::chrono::steady_clock::now() - first, c.endsWithin) << d.output();

  const std::string out = d.output();
  const size_t cancelled = out.find("[warn] 备份已取消\n");
  ASSERT_NE(cancelled, std::string::npos) << out;
  EXPECT_NE(out.find("[daemon] 收到停止信号，正在退出...", cancelled), std::string::npos) << out;
  EXPECT_EQ(out.find("[error]"), std::string::npos) << out;
  EXPECT_FALSE(pathExists(dir_ / "tmp"));
  EXPECT_TRUE(cos_.multipartUploads().empty());
  EXPECT_FALSE(pathExists(dir_ / "bin/received"));
  auto record = readRunRecord(dir_ / "logs/last-run.json");
  ASSERT_TRUE(record.has_value() && record->has_value()) << out;
  EXPECT_EQ((*record)->outcome, "cancelled");
  EXPECT_EQ((*record)->failedStage, "upload");
  EXPECT_EQ((*record)->trigger, "daemon");
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].path, "/ping/tok/start");
  EXPECT_EQ(pings[1].path, "/ping/tok/fail");
  EXPECT_EQ(pings[1].body, "备份已取消");
}

INSTANTIATE_TEST_SUITE_P(StopSignals, DaemonCancel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace ostrel
