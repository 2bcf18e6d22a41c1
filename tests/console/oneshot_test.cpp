// The one-shot backup as a user without a terminal runs it: the real binary,
// its standard input a pipe or a file, against the COS test server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "core/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "notify/run_history.h"
#include "notify/run_record.h"
#include "support/cos_server.h"
#include "support/pattern_bytes.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using ::testing::HasSubstr;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::readTextFile;
using testing::runOstrel;
using testing::runProcess;
using testing::TempDir;
using testing::withoutLogStamps;
using testing::writeTextFile;

// Runs the real program in a fresh working directory against a fresh test server. A test changes
// cfg_, extraEnv_, configTail_ or the server's controls first, then calls runOnce, and checks the
// output, the stored objects and what is left on disk. The state lasts for the whole test, so a
// second runOnce sees the logs, records and objects of the first.
class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test starts without its
    // server.
    ASSERT_TRUE(cos_.ok());
    ASSERT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
    cfg_ = cos_.config();
    cfg_.Backup.DataDir = source_.path();
    makeSource();
  }

  // A small source with the cases a restore can get wrong: a subdirectory, a name outside ASCII, a
  // file longer than a few blocks, and a symbolic link.
  void makeSource() {
    ASSERT_EQ(::mkdir((source_ / "docs").c_str(), 0755), 0);
    writeTextFile(source_ / "a.txt", "hello\n");
    writeTextFile(source_ / "docs/报告.md", std::string(300000, 'z') + "end\n", 0600);
    // The link sorts before its target, so it is archived as a link.
    ASSERT_EQ(::symlink("docs/报告.md", (source_ / "0link").c_str()), 0);
  }

  // Standard input: the text through a pipe, or the null device (nullopt).
  ProcessResult runOnce(std::optional<std::string> stdinText = "") {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns a result.
    EXPECT_TRUE(saveConfig(work_ / "config/config.toml", cfg_));
    // In TOML a key belongs to the last table header before it, so text appended here lands in
    // whichever table the saved file ends with.
    if (!configTail_.empty()) {
      writeTextFile(work_ / "config/config.toml",
                    readTextFile(work_ / "config/config.toml") + configTail_, 0600);
    }
    ProcessOptions po{.cwd = work_.path(), .stdinText = stdinText, .timeoutSeconds = 90};
    cos_.applyTo(po);
    // A fixed zone keeps the program's local times independent of the machine's own setting.
    po.env["TZ"] = "Asia/Shanghai";
    // Applied last, so a test's own value replaces one set by the server or by the line above.
    for (const auto& [name, value] : extraEnv_) po.env[name] = value;
    ProcessResult r = runOstrel({}, po);
    // Nothing the program printed or logged may hold the secret key.
    EXPECT_EQ(r.out.find(cos_.secretKey()), std::string::npos);
    EXPECT_EQ(dayLog().find(cos_.secretKey()), std::string::npos);
    return r;
  }

  // Goes through the shell for its wildcard. With no log file yet, cat's complaint is dropped and
  // the result is an empty string.
  std::string dayLog() const {
    return runProcess({"/bin/sh", "-c", "cat logs/backup-*.log 2>/dev/null"}, {.cwd = work_.path()})
        .out;
  }

  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    for (const auto& k : cos_.keys()) {
      if (k.ends_with(".tar.zst")) out.push_back(k);
    }
    return out;
  }

  CosServer cos_;
  TempDir work_;
  TempDir source_;
  Config cfg_;
  // Kept between runs of the same test, so a variable set for the first run still holds in the
  // second unless it is changed.
  std::map<std::string, std::string> extraEnv_;
  std::string configTail_;  // appended to the saved configuration
};

TEST_F(OneShot, StoresAnArchiveThatRestoresTheSource) {
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;

  const std::string out = withoutLogStamps(r.out);
  // The cleanup line counts one object because the server started empty and the listing comes
  // after the upload: the one match is this run's own archive.
  const std::vector<std::string> inOrder = {
      "[info] 检测到非交互模式，直接执行备份...\n",
      "[info] 正在执行一次性备份...\n",
      "[backup] 开始备份...\n",
      "[backup] 开始计算源目录大小: " + source_.path() + "\n",
      "[backup] 压缩完成\n",
      "[upload] 开始上传文件: tmp/backup-",
      "[upload] 进度: 100% (",
      "[upload] 文件上传完成\n",
      "[cleanup] 开始清理过期备份文件...\n",
      "[cleanup] 列举总数 1 个（有效对象 1 个），其中匹配备份命名 1 个，待删除 0 个；实际删除 0 "
      "个，失败 0 个\n",
      "[done] 备份流程完成\n",
      "[info] 备份完成，程序退出\n",
  };
  size_t at = 0;
  // Each search starts where the previous match ended, so a line that is present but too early
  // counts as missing.
  for (const auto& piece : inOrder) {
    size_t found = out.find(piece, at);
    // Must be fatal: adding piece.size() to npos would wrap round to a small offset, and the later
    // searches would start from the wrong place.
    ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << r.out;
    at = found + piece.size();
  }
  // The day's log file holds the same lines in the same order.
  EXPECT_EQ(dayLog(), r.out);
  // The archive was written under tmp/, so this also shows that the local copy went with the
  // directory.
  EXPECT_FALSE(testing::pathExists(work_ / "tmp"));

  // One object, named after the run, under the prefix.
  auto keys = archives();
  // Fatal, since keys[0] below needs an element.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(std::regex_match(keys[0], std::regex(R"(backup/backup-\d{8}-\d{6}\.tar\.zst)")))
      << keys[0];

  // Downloaded, it passes zstd's check and restores the source.
  TempDir restore;
  const std::string archive = restore / "backup.tar.zst";
  writeTextFile(archive, *cos_.readObject(keys[0]));
  // -t decompresses without writing anything, which checks the frame and its checksum before tar
  // reads it.
  EXPECT_EQ(runProcess({"/usr/bin/zstd", "-tq", archive}).status, 0);
  ASSERT_EQ(::mkdir((restore / "out").c_str(), 0755), 0);
  auto untar = runProcess({"/bin/tar", "--zstd", "-xf", archive, "-C", restore / "out"});
  ASSERT_EQ(untar.status, 0) << untar.err;
  // Without --no-dereference, diff would follow 0link, and a restore that had turned the link into
  // a copy of its target would pass.
  auto diff =
      runProcess({"/usr/bin/diff", "-r", "--no-dereference", source_.path(), restore / "out"});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

// What launchd, systemd and nohup give a program they start: the null device
// is no terminal, so the backup runs instead of a menu nobody answers.
TEST_F(OneShot, TheNullDeviceOnStandardInputBacksUp) {
  ProcessResult r = runOnce(std::nullopt);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(withoutLogStamps(r.out), HasSubstr("[info] 检测到非交互模式，直接执行备份...\n"));
  EXPECT_THAT(withoutLogStamps(r.out), HasSubstr("[done] 备份流程完成\n"));
  EXPECT_EQ(r.out.find("请输入选项"), std::string::npos) << r.out;
  EXPECT_EQ(archives().size(), 1u);
}

// A setting in the wrong table does nothing; the run says so once, after
// its first line, in the log file as on the screen.
TEST_F(OneShot, ASettingInTheWrongTableIsNamedInTheLog) {
  // The saved file ends in the [backup.schedule] table, so this line becomes
  // backup.schedule.exclude, the name the warning gives.
  configTail_ = "exclude = [\"a.txt\"]\n";
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  const std::string warning =
      "[warn] ⚠️  未知配置项: backup.schedule.exclude（应在 [backup] 中）\n";
  EXPECT_THAT(out, HasSubstr("[backup] 开始备份...\n" + warning));
  // The first and the last match are at the same place only if the text occurs once. HasSubstr has
  // already ruled out that both are npos.
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
  EXPECT_EQ(dayLog(), r.out);
}

// Push monitors take a token and a query ("…/push/<token>?status=up"): the
// suffix goes into the path, the query stays whole.
TEST_F(OneShot, AWebhookQueryStaysAfterThePingsPath) {
  // The path ends in a slash, so the suffix must not add a second one: /push/tok/?key=X&s=up
  // becomes /push/tok/start?key=X&s=up.
  cfg_.Notify.Webhook = std::string("https://") + testing::kPingHost + "/push/tok/?key=X&s=up";
  // Three failures use up all the upload's tries, so the run ends with the failure ping.
  cos_.failNext("PUT", 3);
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 1) << r.out;
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u) << r.out;
  EXPECT_EQ(pings[0].path, "/push/tok/start?key=X&s=up");
  EXPECT_EQ(pings[1].method, "POST");
  EXPECT_EQ(pings[1].path, "/push/tok/fail?key=X&s=up");
  // The query can hold a token, so it must not show in the output.
  EXPECT_EQ(r.out.find("key=X"), std::string::npos) << r.out;
}

// A monitor on the user's own network that speaks plain HTTP.
TEST_F(OneShot, AnHttpWebhookIsPingedOverPlainHttp) {
  cfg_.Notify.Webhook = std::string("http://") + testing::kPingHost + "/ping/tok";
  // The proxy leads the plain request to the test server, which records it among its pings.
  extraEnv_["http_proxy"] = cos_.proxyUrl();
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u) << r.out;
  EXPECT_EQ(pings[0].method, "GET");
  EXPECT_EQ(pings[0].path, "/ping/tok/start");
  EXPECT_EQ(pings[1].method, "POST");
  // Success goes to the webhook's own path with no suffix, unlike the start and fail pings.
  EXPECT_EQ(pings[1].path, "/ping/tok");
  EXPECT_TRUE(pings[1].body.starts_with("备份完成: ")) << pings[1].body;
}

TEST_F(OneShot, UploadThatFailsThreeTimesEndsWithStatusOne) {
  // Three is the program's number of tries; with one failure fewer the last try would succeed. The
  // waits between them are 500 ms and 1 s, so the test takes at least 1.5 s.
  cos_.failNext("PUT", 3);
  ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 1);
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("（第 1/3 次，500ms 后重试）："), std::string::npos) << r.out;
  EXPECT_NE(out.find("（第 2/3 次，1s 后重试）："), std::string::npos) << r.out;
  // The line feed in front makes sure the error begins a line of its own.
  EXPECT_NE(out.find("\n[error] 上传文件到 COS 失败（已重试 3 次）："), std::string::npos) << r.out;
  EXPECT_EQ(out.find("备份流程完成"), std::string::npos);
  EXPECT_FALSE(testing::pathExists(work_ / "tmp"));
  EXPECT_TRUE(archives().empty());
}

// The one-shot's records, and the desktop notice of its failure through a
// notify-send stand-in on the PATH.
TEST_F(OneShot, RecordsEveryRunAndPostsANoticeOfAFailure) {
  // This run succeeds and leaves a success record, which the failing run further down must not
  // overwrite.
  ProcessResult first = runOnce();
  ASSERT_EQ(first.status, 0) << first.out;
  // Checks both levels, the result of reading and the record in it, before dereferencing twice. On
  // failure it returns an empty record, so the comparisons below fail instead of crashing.
  auto read = [&](const char* path) {
    auto record = readRunRecord(work_ / path);
    EXPECT_TRUE(record && *record) << path;
    return record && *record ? **record : RunRecord{};
  };
  const RunRecord done = read(kLastRunPath);
  EXPECT_EQ(done.trigger, "one-shot");
  EXPECT_EQ(done.outcome, "done");
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(done.cosKey, archives()[0]);
  // The record holds a signed 64-bit size and size() is unsigned, hence the cast.
  EXPECT_EQ(done.archiveBytes, static_cast<int64_t>(cos_.readObject(archives()[0])->size()));
  EXPECT_EQ(read(kLastSuccessPath), done);

  TempDir bin;
  writeTextFile(bin / "notify-send",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/received\"\n", 0755);
  extraEnv_["PATH"] = bin.path() + ":" + std::getenv("PATH");
  // Despite its name, this setting also turns on the notice sent through notify-send.
  cfg_.Notify.Macos = true;
  cos_.failNext("PUT", 3);
  ProcessResult failed = runOnce();
  ASSERT_EQ(failed.status, 1) << failed.out;
  const RunRecord last = read(kLastRunPath);
  EXPECT_EQ(last.outcome, "failed");
  EXPECT_EQ(last.failedStage, "upload");
  ASSERT_TRUE(last.error);
  EXPECT_TRUE(last.error->starts_with("上传文件到 COS 失败（已重试 3 次）：")) << *last.error;
  // The failed run replaced last-run only; last-success still equals the first run's record.
  EXPECT_EQ(read(kLastSuccessPath), done);
  // Four arguments make four lines: the option, the "--" that ends the options, the title and the
  // message. The message carries the same error text as the record.
  EXPECT_EQ(readTextFile(bin / "received"),
            "--app-name=Ostrel\n--\nOstrel\n备份失败: " + *last.error + "\n");
}

// A notifier that hangs is ended (by its process ID) after its limit, here
// shortened to 1 s, and the run ends as it would have.
TEST_F(OneShot, AHangingNotifierIsEndedAndTheRunEnds) {
  TempDir bin;
  // The shell writes its process ID and then becomes sleep through exec, which keeps the ID. A
  // sleep started as a child would have another one, and the check below would look at the wrong
  // process.
  writeTextFile(bin / "notify-send",
                "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n", 0755);
  extraEnv_["PATH"] = bin.path() + ":" + std::getenv("PATH");
  extraEnv_["OSTREL_TEST_NOTICE_SECONDS"] = "1";
  cfg_.Notify.Macos = true;
  cos_.failNext("PUT", 3);
  ProcessResult r = runOnce();
  // The 1 comes from the failed upload; the notifier's timeout adds a warning and does not change
  // the status.
  ASSERT_EQ(r.status, 1) << r.out;
  const std::string out = withoutLogStamps(r.out);
  const std::string warning = "[warn] 桌面通知超时，已停止\n";
  EXPECT_THAT(out, HasSubstr(warning));
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
  const pid_t notifier = static_cast<pid_t>(std::stol(readTextFile(bin / "pid")));
  // Signal 0 sends nothing and only asks whether the process exists. A zombie would still count as
  // existing, so ESRCH shows that the notifier was ended and also reaped.
  EXPECT_EQ(::kill(notifier, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(OneShot, ArchiveDamagedInTransitOnceIsSentAgain) {
  // Only the first PUT is damaged. The program notices that the CRC64 values differ and sends the
  // archive again, so the object checked below comes from the second try.
  cos_.damageNext("PUT", 1);
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("[warn] 上传失败，准备重试（第 1/3 次，500ms 后重试）：校验失败: 本地 CRC64 "),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("[done] 备份流程完成\n"), std::string::npos) << r.out;
  auto keys = archives();
  ASSERT_EQ(keys.size(), 1u);
  TempDir restore;
  writeTextFile(restore / "a.tar.zst", *cos_.readObject(keys[0]));
  EXPECT_EQ(runProcess({"/usr/bin/zstd", "-tq", restore / "a.tar.zst"}).status, 0);
}

TEST_F(OneShot, ArchiveDamagedThreeTimesEndsWithStatusOne) {
  // Damage on every try uses up the same three tries as a refused request, and the last checksum
  // error becomes the run's error.
  cos_.damageNext("PUT", 3);
  ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 1);
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("\n[error] 上传文件到 COS 失败（已重试 3 次）：校验失败: 本地 CRC64 "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(out.find("备份流程完成"), std::string::npos);
}

TEST_F(OneShot, LargeArchiveGoesUpInPartsAndRestores) {
  // Content that does not compress, so the archive passes the lowered limit.
  writeTextFile(source_ / "random.bin", testing::patternBytes(3 << 20));
  // Both limits are 1 MiB. The 3 MiB file does not compress, so the archive needs three parts or
  // more: 3,145,728 / 1,048,576 = 3, and anything beyond that goes into a further part.
  extraEnv_ = {{"OSTREL_TEST_MULTIPART_THRESHOLD", "1048576"},
               {"OSTREL_TEST_PART_SIZE", "1048576"}};
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GE(cos_.requests("PUT").size(), 3u);
  // A PUT without a part number would mean that the archive also went up whole.
  for (const auto& put : cos_.requests("PUT")) EXPECT_THAT(put.query, HasSubstr("partNumber="));
  EXPECT_NE(withoutLogStamps(r.out).find("[upload] 进度: 100% ("), std::string::npos) << r.out;

  auto keys = archives();
  ASSERT_EQ(keys.size(), 1u);
  TempDir restore;
  const std::string archive = restore / "backup.tar.zst";
  writeTextFile(archive, *cos_.readObject(keys[0]));
  ASSERT_EQ(::mkdir((restore / "out").c_str(), 0755), 0);
  auto untar = runProcess({"/bin/tar", "--zstd", "-xf", archive, "-C", restore / "out"});
  ASSERT_EQ(untar.status, 0) << untar.err;
  auto diff =
      runProcess({"/usr/bin/diff", "-r", "--no-dereference", source_.path(), restore / "out"});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

TEST_F(OneShot, ExpiredBackupsAreDeletedAfterTheUpload) {
  // Two names that match the backup pattern with dates long past, and one that does not match. The
  // cleanup goes by the name, so notes.txt must stay.
  cos_.seedKeys({"backup/backup-20200101-000000.tar.zst", "backup/backup-20200102-000000.tar.zst",
                 "backup/notes.txt"});
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(cos_.hasObject("backup/backup-20200101-000000.tar.zst"));
  EXPECT_FALSE(cos_.hasObject("backup/backup-20200102-000000.tar.zst"));
  EXPECT_TRUE(cos_.hasObject("backup/notes.txt"));
  EXPECT_NE(withoutLogStamps(r.out).find("实际删除 2 个，失败 0 个"), std::string::npos) << r.out;
}

TEST_F(OneShot, RetentionFailureIsLoggedAndTheRunStillCompletes) {
  // The first listing page fails, which stops the cleanup. By then the archive is stored, so the
  // run still counts as done and ends with 0.
  cos_.failListingPage(1);
  ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("[error] 清理过期备份失败: 列举 COS 对象失败: "), std::string::npos) << r.out;
  EXPECT_NE(out.find("[done] 备份流程完成"), std::string::npos);
  EXPECT_FALSE(testing::pathExists(work_ / "tmp"));
}

TEST_F(OneShot, EmptySourceEndsWithStatusZeroAndUploadsNothing) {
  TempDir empty;
  // The source has a directory and a file of zero bytes, so empty is judged by the total size and
  // not by the number of entries.
  ASSERT_EQ(::mkdir((empty / "sub").c_str(), 0755), 0);
  writeTextFile(empty / "sub/zero", "");
  cfg_.Backup.DataDir = empty.path();
  ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(withoutLogStamps(r.out).find("[skip] 源目录 " + empty.path() + " 为空，跳过备份\n"),
            std::string::npos)
      << r.out;
  // A skipped run also ends with 0; the missing completion line tells it from a finished backup.
  EXPECT_EQ(r.out.find("备份完成，程序退出"), std::string::npos);
  EXPECT_FALSE(testing::pathExists(work_ / "tmp"));
  EXPECT_TRUE(cos_.requests("PUT").empty());
}

TEST_F(OneShot, RefusalsAndFailuresBeforeTheUpload) {
  // The change is a plain function pointer, which a lambda converts to only while it captures
  // nothing.
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* line;
  };
  const Case cases[] = {
      {"missing source", [](Config& c) { c.Backup.DataDir = "no-such-dir"; },
       "[error] 压缩失败: 计算源目录大小失败: "},
      {"no secret id", [](Config& c) { c.Cos.SecretID = ""; },
       "[error] 腾讯云 COS 认证信息未配置\n"},
      {"no secret key", [](Config& c) { c.Cos.SecretKey = ""; },
       "[error] 腾讯云 COS 认证信息未配置\n"},
      {"bucket with a space", [](Config& c) { c.Cos.Bucket = "bad bucket-1"; },
       "[error] 创建COS客户端失败: 构造 Bucket URL 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks one setting. Putting the copy back keeps that change out of the next case,
    // whose own error might otherwise not be reached.
    Config saved = cfg_;
    c.change(cfg_);
    ProcessResult r = runOnce();
    cfg_ = saved;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(withoutLogStamps(r.out).find(c.line), std::string::npos) << r.out;
    EXPECT_TRUE(archives().empty());
  }
}

TEST_F(OneShot, StandardInputFromAFileIsNotATerminal) {
  // Text that a menu could take as answers. The program must run the backup instead of reading it.
  writeTextFile(work_ / "answers.txt", "1\n2\n");
  // Saved directly because runOnce chooses standard input itself, and here the shell's redirection
  // has to supply it.
  EXPECT_TRUE(saveConfig(work_ / "config/config.toml", cfg_));
  ProcessOptions po{.cwd = work_.path(), .timeoutSeconds = 90};
  cos_.applyTo(po);
  // Redirect from a regular file through the shell, as a cron line would.
  auto r = runProcess({"/bin/sh", "-c", "exec \"$0\" < answers.txt", testing::ostrelBinary()}, po);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[info] 检测到非交互模式，直接执行备份..."), std::string::npos);
  EXPECT_EQ(archives().size(), 1u);
}

TEST_F(OneShot, LiveLockRefusesTheRunAndLeavesTmpAlone) {
  // A scheduled run in progress: its lock file and its half-written archive.
  testing::LiveProcess owner;
  ASSERT_EQ(::mkdir((work_ / "tmp").c_str(), 0755), 0);
  writeTextFile(work_ / "tmp/backup.pid", std::to_string(owner.pid()));
  writeTextFile(work_ / "tmp/backup-20240101-020000.tar.zst", "partial archive");

  ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find(absl::StrFormat("[warn] 检测到备份进程正在运行 (PID: %d)\n", owner.pid())),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      out.find("[error] 已有备份正在运行 (tmp/backup.pid)，本次备份未执行，请等它结束后再试\n"),
      std::string::npos)
      << r.out;
  // The refusal comes before the backup starts, so nothing has touched tmp/ yet.
  EXPECT_EQ(out.find("开始备份"), std::string::npos);
  EXPECT_EQ(readTextFile(work_ / "tmp/backup.pid"), std::to_string(owner.pid()));
  // tmp/ belongs to the run that holds the lock. Removing it, as a normal end does, would destroy
  // that run's archive.
  EXPECT_EQ(readTextFile(work_ / "tmp/backup-20240101-020000.tar.zst"), "partial archive");
  EXPECT_TRUE(cos_.requests("PUT").empty());
}

TEST_F(OneShot, StaleLockIsClearedAndTheRunGoesAhead) {
  // The child ends at once and is reaped by waitpid, so its ID no longer names a process;
  // unreaped, it would remain as a zombie. _exit skips the exit handlers and buffered output the
  // child inherited from the test.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  ASSERT_EQ(::mkdir((work_ / "tmp").c_str(), 0755), 0);
  writeTextFile(work_ / "tmp/backup.pid", std::to_string(dead));

  ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(withoutLogStamps(r.out).find("[info] 发现残留的PID文件，清理中...\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(archives().size(), 1u);
  // The normal end removes tmp/ again, so the stale lock file does not outlive the run.
  EXPECT_FALSE(testing::pathExists(work_ / "tmp"));
}

// Every run's end adds its line to logs/runs.jsonl, and --status shows the
// last of them under "history".
TEST_F(OneShot, EveryRunIsAddedToTheHistory) {
  // A history past its limit: the next run keeps its newest 1,000 lines.
  std::string old;
  RunRecord skipped;
  skipped.trigger = "daemon";
  skipped.outcome = "skipped";
  // Numbers 0 to 2000 make 2001 lines. The starts are one second apart, so each line can be told
  // from the others after the trimming.
  for (int n = 0; n < 2001; ++n) {
    skipped.start = skipped.end = absl::FromUnixSeconds(1767225600 + n);
    old += encodeRunHistoryLine(skipped);
  }
  ASSERT_EQ(::mkdir((work_ / "logs").c_str(), 0755), 0);
  writeTextFile(work_ / "logs/runs.jsonl", old);

  ASSERT_EQ(runOnce().status, 0);
  // A source that does not exist makes the second run fail, and a failed run must add its line
  // too.
  cfg_.Backup.DataDir = source_ / "missing";
  ASSERT_EQ(runOnce().status, 1);
  // The file ends with a line feed, which would give an empty last piece; SkipEmpty drops it.
  const std::vector<std::string> lines =
      absl::StrSplit(readTextFile(work_ / "logs/runs.jsonl"), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_EQ(lines[0] + "\n", encodeRunHistoryLine([&] {
              RunRecord first = skipped;
              first.start = first.end = absl::FromUnixSeconds(1767225600 + 1001);
              return first;
            }()));
  auto last = parseRunRecord(lines[1001]);
  ASSERT_TRUE(last) << lines[1001];
  EXPECT_EQ(last->outcome, "failed");
  EXPECT_EQ(parseRunRecord(lines[1000])->outcome, "done");
  const ProcessResult status = runOstrel({"--status"}, {.cwd = work_.path()});
  const size_t history = status.out.find("\n  \"history\": [\n    {\n");
  ASSERT_NE(history, std::string::npos) << status.out;
  // Cut from the history onward, because an outcome elsewhere in the status must not be taken for
  // one of its entries.
  const std::string runs = status.out.substr(history);
  const size_t done = runs.find("\"outcome\": \"done\"");
  const size_t failed = runs.find("\"outcome\": \"failed\"");
  EXPECT_NE(done, std::string::npos) << runs;
  EXPECT_NE(failed, std::string::npos) << runs;
  EXPECT_LT(done, failed);  // oldest first
}

// A source that takes a while to pack: progress lines between the start of
// the packing and its counts, rising, the last at 100%; the upload's own
// lines as before. An unusable interval is warned about once per run.
TEST_F(OneShot, PackingReportsItsProgress) {
  writeTextFile(source_ / "random.bin", testing::patternBytes(24 << 20));
  // A very short interval, so that packing 24 MiB gives several progress lines.
  extraEnv_["PROGRESS_INTERVAL"] = "5ms";
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  const size_t start = out.find("[backup] 开始压缩打包 (zstd) ");
  const size_t counts = out.find("[backup] 文件处理统计: ");
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(counts, std::string::npos) << out;
  // Group 1 is the percentage padded to three characters, group 2 the amount done and group 3 the
  // total.
  const std::regex line(R"(\[backup\] 压缩进度: ([ \d]{3})% \(([^/]+)/([^)]+)\) \S+ \S*B/s ETA \S+)");
  std::vector<int> percents;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    EXPECT_GT(static_cast<size_t>(it->position()), start);
    EXPECT_LT(static_cast<size_t>(it->position()), counts);
    // The source holds 25,165,824 bytes in random.bin and 300,010 in the two text files,
    // 25,465,834 together, which the log gives as 26 MB.
    EXPECT_EQ((*it)[3], "26 MB");
    // stoi skips leading spaces, so a padded " 50" reads as 50.
    percents.push_back(std::stoi((*it)[1]));
  }
  ASSERT_GE(percents.size(), 2u) << out;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << out;
  EXPECT_EQ(percents.back(), 100) << out;
  // The line before the last is below 100, so the final 100% is logged once.
  EXPECT_LT(percents[percents.size() - 2], 100) << out;
  EXPECT_THAT(out, HasSubstr("[upload] 进度: 100% (")) << out;

  ::unlink((source_ / "random.bin").c_str());
  // Not a duration, so the default interval applies. With random.bin gone the packing ends before
  // that interval has passed.
  extraEnv_["PROGRESS_INTERVAL"] = "abc";
  r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string warning = "[warn] 环境变量 PROGRESS_INTERVAL 格式无效或超出范围(1ms-60s)，使用默认值\n";
  const std::string again = withoutLogStamps(r.out);
  const size_t first = again.find(warning);
  EXPECT_NE(first, std::string::npos) << again;
  EXPECT_EQ(again.find(warning, first + 1), std::string::npos) << again;
  // A run shorter than one interval logs no progress of its packing.
  EXPECT_EQ(again.find("压缩进度"), std::string::npos) << again;
}

// Ctrl-C during the upload: the upload is cancelled (a multipart upload
// aborted), tmp/ removed, and the program ends with 130. The server holds
// every upload request after its first bytes, so the signal comes while the
// upload is under way.
TEST_F(OneShot, InterruptDuringTheUploadCancelsTheRun) {
  writeTextFile(source_ / "random.bin", testing::patternBytes(3 << 20));
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "multipart" : "single PUT");
    // Stalls that the first pass did not use up could otherwise carry over into the second.
    cos_.clearControls();
    cos_.stallNext("PUT", 8, 200'000);
    ASSERT_TRUE(saveConfig(work_ / "config/config.toml", cfg_));
    writeTextFile(work_ / "input", "");
    // Output goes to the terminal while input comes from the file. Through exec the shell becomes
    // the program, so s.pid() is the program's own process and the signal reaches it directly.
    testing::PtyOptions po{.cwd = work_.path(),
                           // Standard input from a file: the one-shot, in a terminal.
                           .args = {"-c", "exec \"$0\" <input", testing::ostrelBinary()},
                           .env = cos_.env(),
                           .unsetEnv = CosServer::envToUnset(),
                           .program = "/bin/sh"};
    // Frequent progress lines, because the wait below needs one while the upload is held.
    po.env["PROGRESS_INTERVAL"] = "50ms";
    if (multipart) {
      po.env["OSTREL_TEST_MULTIPART_THRESHOLD"] = "1048576";
      po.env["OSTREL_TEST_PART_SIZE"] = "1048576";
    }
    testing::PtySession s(po);
    ASSERT_TRUE(s.started());
    // The progress line shows that the upload has begun. A signal sent earlier would interrupt
    // another stage and leave the upload's cancelling untested.
    ASSERT_TRUE(s.waitFor("[upload] 进度: ", 60)) << s.text();
    ::kill(s.pid(), SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, the usual status for a program ended by Ctrl-C.
    EXPECT_EQ(s.waitExit(), 130) << s.text();
    EXPECT_TRUE(s.waitFor("[warn] 备份已取消")) << s.text();
    EXPECT_FALSE(testing::pathExists(work_ / "tmp"));
    // A multipart upload that was started but not aborted would still be listed here, though no
    // finished object exists.
    EXPECT_TRUE(cos_.multipartUploads().empty());
    EXPECT_TRUE(archives().empty());
    // Cancelling is the user's choice, so it is logged as a warning and not as an error.
    EXPECT_EQ(s.text().find("[error]"), std::string::npos) << s.text();
  }
}

}  // namespace
}  // namespace ostrel
