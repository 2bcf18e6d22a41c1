// Ctrl-C (SIGINT) and SIGTERM in each stage of every caller of a run, and of
// --restore and --verify: the real binary in a real terminal against the COS
// test server and its ping receiver, a notify-send stand-in on the PATH.
// Each case holds its caller in one stage (a large source, or a request the
// server holds) and sends the signal once the stage's line has appeared.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "console_fixture.h"
#include "notify/run_record.h"
#include "support/pattern_bytes.h"
#include "support/process.h"

namespace ostrel {
namespace {

using testing::CosServer;
using testing::pathExists;
using testing::PtyOptions;
using testing::PtySession;
using testing::readTextFile;
using testing::writeTextFile;

// Backup callers are paired with the first four stages, Restore and Verify only with Download. The
// test body branches on both values, so a new enumerator needs a place in allCases(), the name
// functions and the switches below.
enum class Caller { OneShot, Immediate, RunNow, Restore, Verify };
enum class Stage { Archive, Upload, Multipart, Retention, Download };

struct Case {
  Caller caller;
  Stage stage;
  int signal;
};

// The last enumerator leaves the switch by break, so each path returns without a default label. A
// value that has no case would come back as "Verify".
const char* callerName(Caller c) {
  switch (c) {
    case Caller::OneShot:
      return "OneShot";
    case Caller::Immediate:
      return "Immediate";
    case Caller::RunNow:
      return "RunNow";
    case Caller::Restore:
      return "Restore";
    case Caller::Verify:
      break;
  }
  return "Verify";
}

const char* stageName(Stage s) {
  switch (s) {
    case Stage::Archive:
      return "Archive";
    case Stage::Upload:
      return "Upload";
    case Stage::Multipart:
      return "Multipart";
    case Stage::Retention:
      return "Retention";
    case Stage::Download:
      break;
  }
  return "Download";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << callerName(c.caller) << " " << stageName(c.stage) << " "
      << (c.signal == SIGINT ? "SIGINT" : "SIGTERM");
}

// Decides which cancel message is expected and whether the run record and pings are examined after
// the signal.
bool backsUp(Caller c) { return c != Caller::Restore && c != Caller::Verify; }

// Two signals times (three backup callers in four stages plus two restore callers in one) give 2 *
// (3 * 4 + 2) = 28 cases.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (int sig : {SIGINT, SIGTERM}) {
    for (Caller c : {Caller::OneShot, Caller::Immediate, Caller::RunNow}) {
      for (Stage s : {Stage::Archive, Stage::Upload, Stage::Multipart, Stage::Retention}) {
        cases.push_back({c, s, sig});
      }
    }
    for (Caller c : {Caller::Restore, Caller::Verify}) cases.push_back({c, Stage::Download, sig});
  }
  return cases;
}

// An archive of this many bytes of zeros takes a while to write: the
// signal lands in the archive pass.
constexpr off_t kLargeSource = off_t{1536} << 20;
// Planted only for the Retention stage. The server holds its DELETE, so the object is still in the
// bucket when the run has been cancelled.
const char* const kExpiredKey = "backup/backup-20200101-000000.tar.zst";
const char* const kToken = "tok";

// Each case gets its own directories, server and configuration. startAs() opens the session, and
// the single test body drives it and inspects what is left behind.
class Cancel : public testing::ConsoleTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    writeTextFile(bin_ / "notify-send",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/received\"\n", 0755);
    cfg_ = goodConfig();
    cfg_.Notify.Macos = true;
    cfg_.Notify.Webhook = std::string("https://") + testing::kPingHost + "/ping/" + kToken;
    cfg_.Backup.Schedule = {.Enabled = true, .Hour = 2, .Minute = 0, .Timezone = "Asia/Shanghai"};
    writeConfig(cfg_);
    writeTextFile(source_ / "a.txt", "hello\n");
  }

  // The program as `caller` starts it, in a terminal.
  std::unique_ptr<PtySession> startAs(Caller caller,
                                      const std::map<std::string, std::string>& env) {
    // The menu callers return right after their last answer without waiting for output, because
    // the test itself waits for the stage's line.
    switch (caller) {
      case Caller::Immediate: {
        auto s = start(env);
        s->sendLine("1");
        return s;
      }
      case Caller::RunNow: {
        auto s = start(env);
        s->sendLine("5");
        EXPECT_TRUE(s->waitForNext("请输入选项 [0-7]: ")) << s->text();
        s->sendLine("5");
        EXPECT_TRUE(s->waitForNext("确认执行？[y/N]: ")) << s->text();
        s->sendLine("y");
        return s;
      }
      case Caller::OneShot:
        // Standard input from a file: the one-shot, in a terminal.
        writeTextFile(work_ / "input", "");
        // The exec replaces the shell with the program, so the session's pid is the program's own:
        // the signal reaches it directly and the exit status is not the shell's. "input" is
        // relative to the working directory set in run().
        return run({"/bin/sh", "-c", "exec \"$0\" <input", testing::ostrelBinary()}, env);
      case Caller::Restore:
        return run({testing::ostrelBinary(), "--restore", "--to=" + (place_ / "out")}, env);
      case Caller::Verify:
        break;
    }
    return run({testing::ostrelBinary(), "--verify"}, env);
  }

  // The first element of `command` is the program and the rest its arguments, so `command` must
  // not be empty.
  std::unique_ptr<PtySession> run(const std::vector<std::string>& command,
                                  const std::map<std::string, std::string>& env) {
    PtyOptions o{.cwd = work_.path(),
                 .args = {command.begin() + 1, command.end()},
                 .env = cos().env(),
                 .unsetEnv = CosServer::envToUnset(),
                 .program = command.front()};
    o.env["PATH"] = bin_.path() + ":" + std::getenv("PATH");
    o.env["TZ"] = "Asia/Shanghai";
    // Applied last, so a case's own variables win over the server's and over PATH and TZ above.
    for (const auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<PtySession>(o);
  }

  // A backup in the bucket for restore and verify, made by the one-shot.
  std::string storeBackup() {
    testing::ProcessOptions po{.cwd = work_.path(), .stdinText = "", .timeoutSeconds = 60};
    cos().applyTo(po);
    const testing::ProcessResult r = testing::runOstrel({}, po);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> stored = archives();
    return stored.empty() ? "" : stored.front();
  }

  // Names in the restore's parent directory that contain "partial". The -a option matters, since
  // names starting with a dot would otherwise be missed.
  std::vector<std::string> partialDirs() const {
    std::vector<std::string> out;
    const testing::ProcessResult r =
        testing::runProcess({"/bin/ls", "-a", place_.path()}, {.cwd = work_.path()});
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      std::string name = r.out.substr(at, end - at);
      if (name.find("partial") != std::string::npos) out.push_back(name);
      at = end + 1;
    }
    return out;
  }

  Config cfg_;
  // Parent of the restore target "out", kept apart from the working directory so that leftovers of
  // a restore can be told from those of a backup.
  testing::TempDir place_;
};

// The switch prepares one stage and picks the line that announces it. Then the caller is started,
// signalled and checked: first for what holds in every case, then for restore and verify, then for
// backups by stage.
TEST_P(Cancel, EndsAtOnceAndCleansUp) {
  const Case c = GetParam();
  std::map<std::string, std::string> env{{"PROGRESS_INTERVAL", "50ms"}};
  std::string waitLine;
  std::string backupKey;
  switch (c.stage) {
    case Stage::Archive: {
      const std::string big = source_ / "zeros.bin";
      const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      // Extending an empty file gives 1,610,612,736 bytes that read as zeros, without writing them
      // one by one.
      ASSERT_EQ(::ftruncate(fd, kLargeSource), 0);
      ::close(fd);
      waitLine = "[backup] 开始压缩打包";
      break;
    }
    case Stage::Multipart:
      // Both values are 1 MiB against a 3 MiB source file. The Upload stage shares the rest of the
      // setup but leaves these variables unset.
      env["OSTREL_TEST_MULTIPART_THRESHOLD"] = "1048576";
      env["OSTREL_TEST_PART_SIZE"] = "1048576";
      [[fallthrough]];
    case Stage::Upload:
      writeTextFile(source_ / "random.bin", testing::patternBytes(3 << 20));
      cos().stallNext("PUT", 8, 200'000);
      waitLine = "[upload] 进度: ";
      break;
    case Stage::Retention:
      cos().putObject(kExpiredKey, "old");
      cos().stallNext("DELETE", 1, 0, kExpiredKey);
      waitLine = "[cleanup] 开始清理过期备份文件...";
      break;
    case Stage::Download:
      // The backup has to be stored before the stall is set, as the stall is tied to the key this
      // returns.
      backupKey = storeBackup();
      ASSERT_FALSE(backupKey.empty());
      cos().stallNext("GET", 1, 0, backupKey);
      waitLine =
          c.caller == Caller::Restore ? "[restore] 开始恢复备份: " : "[verify] 开始校验备份: ";
      break;
  }
  // Taken after the switch, so pings sent by storeBackup() are already counted and only those of
  // the cancelled command would show as a difference.
  const size_t pingsBefore = cos().pings().size();

  auto s = startAs(c.caller, env);
  ASSERT_TRUE(s->started());
  ASSERT_TRUE(s->waitFor(waitLine, 60)) << s->text();
  ::kill(s->pid(), c.signal);
  const auto signalled = std::chrono::steady_clock::now();
  // 130 is 128 + 2, the shell's number for SIGINT. It is expected for SIGTERM too, so the program
  // must exit with it by itself rather than die of the signal.
  EXPECT_EQ(s->waitExit(), 130) << s->text();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2)) << s->text();

  const std::string out = s->text();
  const std::string cancelling =
      backsUp(c.caller) ? "[warn] 正在取消备份...\n" : "[warn] 正在取消恢复...\n";
  // Counts each occurrence, because a repeated message would be as wrong as a missing one.
  size_t shown = 0;
  for (size_t at = out.find(cancelling); at != std::string::npos;
       at = out.find(cancelling, at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 1u) << out;
  EXPECT_EQ(out.find("[error]"), std::string::npos) << out;
  EXPECT_FALSE(pathExists(work_ / "tmp"));
  EXPECT_TRUE(cos().multipartUploads().empty());
  EXPECT_TRUE(partialDirs().empty());
  EXPECT_FALSE(pathExists(place_ / "out"));
  EXPECT_FALSE(pathExists(bin_ / "received")) << readTextFile(bin_ / "received");
  expectNoSecret(*s);
  if (!backsUp(c.caller)) {
    EXPECT_NE(out.find("[warn] 恢复已取消"), std::string::npos) << out;
    EXPECT_EQ(cos().pings().size(), pingsBefore);
    return;
  }

  auto record = readRunRecord(work_ / "logs/last-run.json");
  // Two layers are checked: reading may fail, and a successful read may still hold no record.
  ASSERT_TRUE(record.has_value() && record->has_value()) << out;
  const RunRecord& r = **record;
  std::vector<testing::PingRecord> pings = cos().pings();
  ASSERT_GE(pings.size(), 1u);
  EXPECT_EQ(pings.front().path, std::string("/ping/") + kToken + "/start");
  if (c.stage == Stage::Retention) {
    // The backup is whole in the bucket: only the retention stopped.
    EXPECT_EQ(r.outcome, "done");
    EXPECT_NE(out.find("[warn] 清理过期备份已中断\n"), std::string::npos) << out;
    // The planted expired object, whose DELETE never finished, and the archive this run uploaded.
    EXPECT_EQ(archives().size(), 2u);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings.back().path, std::string("/ping/") + kToken);
    return;
  }
  EXPECT_EQ(r.outcome, "cancelled");
  // A cancelled multipart upload is recorded under the same stage name as a plain one.
  EXPECT_EQ(r.failedStage, c.stage == Stage::Archive ? "archive" : "upload");
  EXPECT_NE(out.find("[warn] 备份已取消\n"), std::string::npos) << out;
  EXPECT_TRUE(archives().empty());
  // One start ping and one failure ping, so a cancelled run must not report success as well.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings.back().method, "POST");
  EXPECT_EQ(pings.back().path, std::string("/ping/") + kToken + "/fail");
  EXPECT_EQ(pings.back().body, "备份已取消");
}

// Gives names such as RunNow_Upload_SIGTERM. GoogleTest requires them to be unique, which holds
// because the name carries all three fields of the case.
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return absl::StrFormat("%s_%s_%s", callerName(param.param.caller), stageName(param.param.stage),
                         param.param.signal == SIGINT ? "SIGINT" : "SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(EveryCallerAndStage, Cancel, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
}  // namespace ostrel
