// Files the one-shot backup may not read: the real binary against the COS
// test server, with a notify-send stand-in on its PATH and a health-check
// webhook. Root reads every file, so as root the program runs as the
// unprivileged user 65534; entries of mode 000 are closed to it either way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "notify/run_record.h"
#include "support/cos_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::readTextFile;
using testing::runProcess;
using testing::TempDir;
using testing::withoutLogStamps;
using testing::writeTextFile;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
const std::string kNoticeHead = "--app-name=Ostrel\n--\nOstrel\n";

class UnreadableSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "root without setpriv cannot run the program as another user";
    }
    ASSERT_TRUE(cos_.ok());
    // The program's user may write its logs, tmp/ and the stand-in's file,
    // and read the server's certificate.
    for (const std::string& dir : {work_.path(), source_.path(), bin_.path()}) {
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    ASSERT_EQ(::chmod(cos_.dataDir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(cos_.caFile().c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((work_ / "config").c_str(), 0777), 0);
    writeTextFile(bin_ / "notify-send",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/received\"\n", 0755);
    cfg_ = cos_.config();
    cfg_.Backup.DataDir = source_.path();
    cfg_.Notify.Macos = true;
    cfg_.Notify.Webhook = std::string("https://") + testing::kPingHost + "/ping/tok";
  }

  // Standard input a pipe: the one-shot backup; `readFault` for the
  // program's test hook OSTREL_TEST_READ_FAULT.
  ProcessResult runOnce(const std::string& readFault = "") {
    EXPECT_TRUE(saveConfig(work_ / "config/config.toml", cfg_));
    EXPECT_EQ(::chmod((work_ / "config/config.toml").c_str(), 0644), 0);
    ProcessOptions po{.cwd = work_.path(), .stdinText = "", .timeoutSeconds = 90};
    cos_.applyTo(po);
    if (!readFault.empty()) po.env["OSTREL_TEST_READ_FAULT"] = readFault;
    po.env["PATH"] = bin_.path() + ":" + std::getenv("PATH");
    std::vector<std::string> argv = {testing::ostrelBinary()};
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return runProcess(argv, po);
  }

  RunRecord lastRun() const {
    auto record = readRunRecord(work_ / kLastRunPath);
    EXPECT_TRUE(record && *record);
    return record && *record ? **record : RunRecord{};
  }

  // What the notice stand-in received, "" when it was not started.
  std::string notice() const {
    return testing::pathExists(bin_ / "received") ? readTextFile(bin_ / "received") : "";
  }

  // The one archive the server holds.
  std::string archive() const {
    std::vector<std::string> keys;
    for (const auto& k : cos_.keys()) {
      if (k.ends_with(".tar.zst")) keys.push_back(k);
    }
    EXPECT_EQ(keys.size(), 1u);
    return keys.size() == 1 ? *cos_.readObject(keys[0]) : "";
  }

  // What GNU tar reads back of `name` in that archive.
  std::string archivedContent(const std::string& name) const {
    TempDir t;
    writeTextFile(t / "a.tar.zst", archive());
    const ProcessResult read = runProcess({"/bin/tar", "--zstd", "-xOf", t / "a.tar.zst", name});
    EXPECT_EQ(read.status, 0) << read.err;
    return read.out;
  }

  // The names in that archive, listed by GNU tar.
  std::vector<std::string> archivedNames() const {
    TempDir t;
    writeTextFile(t / "a.tar.zst", archive());
    const ProcessResult listed = runProcess({"/bin/tar", "--zstd", "-tf", t / "a.tar.zst"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> names;
    std::string line;
    for (char c : listed.out) {
      if (c != '\n') {
        line += c;
      } else {
        names.push_back(std::exchange(line, ""));
      }
    }
    return names;
  }

  CosServer cos_;
  TempDir work_;
  TempDir source_;
  TempDir bin_;
  Config cfg_;
};

TEST_F(UnreadableSource, AFileItCannotReadIsAWarningAndTheRestIsBackedUp) {
  writeTextFile(source_ / "a.txt", "hello\n");
  ASSERT_EQ(::mkdir((source_ / "docs").c_str(), 0755), 0);
  writeTextFile(source_ / "docs/b.txt", "readable\n");
  writeTextFile(source_ / "docs/secret.txt", "closed\n", 0);
  const std::string secret = source_ / "docs/secret.txt";

  const ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string warning = "有 1 个文件无法读取，未包含在备份中";
  // The run's last word before the caller's own.
  EXPECT_THAT(withoutLogStamps(r.out), HasSubstr("[warn] " + warning + "\n[done] 备份流程完成\n"))
      << r.out;
  EXPECT_THAT(archivedNames(), ElementsAre("a.txt", "docs/", "docs/b.txt"));

  const RunRecord record = lastRun();
  EXPECT_EQ(record.outcome, "done");
  EXPECT_EQ(record.unreadableCount, 1);
  EXPECT_THAT(record.unreadable, ElementsAre(UnreadablePath{secret, "打开文件失败: open " + secret +
                                                                        ": Permission denied"}));
  EXPECT_EQ(notice(), kNoticeHead + warning + "\n" + secret + "\n");
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(pings[1].body.starts_with(warning + "\n备份完成: ")) << pings[1].body;

  // --status hands the record on as it is.
  const ProcessResult status = testing::runOstrel({"--status"}, {.cwd = work_.path()});
  EXPECT_THAT(status.out, HasSubstr("\"unreadable_count\": 1,")) << status.out;
  EXPECT_THAT(status.out, HasSubstr("{\"path\": \"" + secret + "\""));
}

// Files whose content the backup holds only in part: a read that fails
// partway (a failing disk) and a file that shrinks while it is read are
// stored at their recorded size with zero bytes after what was read, a file
// that grows is stored at its recorded size. They are in the archive, so no
// text calls them left out; each is named as incomplete, beside the file
// that could not be read at all.
TEST_F(UnreadableSource, FilesStoredIncompleteAreNamedWhereverTheRunIsReported) {
  const std::string big = source_ / "big.bin", grows = source_ / "grows.txt",
                    small = source_ / "small.txt", secret = source_ / "secret.txt";
  // The large one is read as it is written, the small ones ahead of the writer.
  writeTextFile(big, std::string(600'000, 'b'));
  writeTextFile(grows, std::string(1000, 'g'), 0666);
  writeTextFile(small, std::string(100'000, 's'), 0666);
  writeTextFile(secret, "closed\n", 0);

  const ProcessResult r = runOnce("eio:300000:" + big + "|shrink:40000:" + small +
                                  "|grow:1000:" + grows);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_THAT(out, HasSubstr("[warn] 文件内容不完整，已用零字节补齐: " + big +
                             " (已读 300000 / 600000 字节: read " + big +
                             ": Input/output error)\n"));
  EXPECT_THAT(out, HasSubstr("[warn] 文件内容不完整: " + grows +
                             " (文件在备份时变大，只存了前 1.0 kB)\n"));
  EXPECT_THAT(out, HasSubstr("[warn] 文件内容不完整，已用零字节补齐: " + small +
                             " (已读 40000 / 100000 字节: 文件在读取时变小)\n"));
  EXPECT_THAT(out, HasSubstr("[backup] 文件处理统计: 成功 4 个，跳过 1 个\n"));
  for (const std::string& stored : {big, grows, small}) {
    EXPECT_THAT(out, Not(HasSubstr("跳过文件处理错误: " + stored)));
  }
  const std::string unreadable = "有 1 个文件无法读取，未包含在备份中";
  const std::string zeroFilled = "有 2 个文件内容不完整（已用零字节补齐）";
  const std::string grown = "有 1 个文件内容不完整（文件在备份时变大，只存了开始时的大小）";
  EXPECT_THAT(out, HasSubstr("[warn] " + unreadable + "\n[warn] " + zeroFilled + "\n[warn] " +
                             grown + "\n[done] 备份流程完成\n"))
      << out;

  EXPECT_THAT(archivedNames(), ElementsAre("big.bin", "grows.txt", "small.txt"));
  EXPECT_EQ(archivedContent("big.bin"), std::string(300'000, 'b') + std::string(300'000, '\0'));
  EXPECT_EQ(archivedContent("small.txt"), std::string(40'000, 's') + std::string(60'000, '\0'));
  EXPECT_EQ(archivedContent("grows.txt"), std::string(1000, 'g'));

  const RunRecord record = lastRun();
  EXPECT_EQ(record.outcome, "done");
  EXPECT_EQ(record.unreadableCount, 1);
  EXPECT_EQ(record.incompleteCount, 3);
  EXPECT_THAT(record.incomplete,
              ElementsAre(IncompletePath{big, 600'000, 300'000,
                                         "内容不完整（已用零字节补齐）: read " + big +
                                             ": Input/output error"},
                          IncompletePath{grows, 1000, 1000,
                                         "内容不完整（文件在备份时变大，只存了前 1.0 kB）"},
                          IncompletePath{small, 100'000, 40'000,
                                         "内容不完整（已用零字节补齐）: 文件在读取时变小"}));
  EXPECT_EQ(notice(), kNoticeHead + unreadable + "\n" + secret + "\n" + zeroFilled + "\n" + grown +
                          "\n" + big + "\n");
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(
      pings[1].body.starts_with(unreadable + "\n" + zeroFilled + "\n" + grown + "\n备份完成: "))
      << pings[1].body;
  const ProcessResult status = testing::runOstrel({"--status"}, {.cwd = work_.path()});
  EXPECT_THAT(status.out, HasSubstr("\"incomplete_count\": 3,")) << status.out;
}

TEST_F(UnreadableSource, ADirectoryItCannotListFailsTheRunAndSaysWhy) {
  writeTextFile(source_ / "a.txt", "hello\n");
  ASSERT_EQ(::mkdir((source_ / "closed").c_str(), 0755), 0);
  writeTextFile(source_ / "closed/inner.txt", "inner\n");
  ASSERT_EQ(::chmod((source_ / "closed").c_str(), 0), 0);

  const ProcessResult r = runOnce();
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string error =
      "压缩失败: 计算源目录大小失败: open " + (source_ / "closed") + ": Permission denied";
  EXPECT_THAT(withoutLogStamps(r.out), HasSubstr("[error] " + error + "\n")) << r.out;
  const RunRecord record = lastRun();
  EXPECT_EQ(record.outcome, "failed");
  EXPECT_EQ(record.failedStage, "archive");
  EXPECT_EQ(record.error, error);
  EXPECT_EQ(notice(), kNoticeHead + "备份失败: " + error + "\n");
}

// Links the archiver leaves out by its own rules, or skips as loops, are no
// files it could not read: the run is a plain success.
TEST_F(UnreadableSource, LinksLeftOutByTheRulesAreNoUnreadableFiles) {
  writeTextFile(source_ / "a.txt", "hello\n");
  ASSERT_EQ(::symlink("../outside", (source_ / "up").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (source_ / "abs").c_str()), 0);
  ASSERT_EQ(::symlink(".", (source_ / "self").c_str()), 0);

  const ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_THAT(out, HasSubstr("[backup] 文件处理统计: 成功 4 个，跳过 1 个\n"));
  EXPECT_THAT(out, Not(HasSubstr("个文件无法读取")));
  EXPECT_THAT(archivedNames(), ElementsAre("a.txt"));
  EXPECT_EQ(lastRun().unreadableCount, 0);
  EXPECT_TRUE(lastRun().unreadable.empty());
  EXPECT_EQ(notice(), "");
  const std::vector<testing::PingRecord> pings = cos_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(pings[1].body.starts_with("备份完成: ")) << pings[1].body;
}

}  // namespace
}  // namespace ostrel
