// The one-shot backup with [encryption] recipients: the real binary against
// the COS test server, the stored object opened by the real age tool.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "core/config.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::readTextFile;
using testing::runOstrel;
using testing::runProcess;
using testing::TempDir;
using testing::withoutLogStamps;
using testing::writeTextFile;

// Both source files hold this text, so finding it in the log or in the stored object would show
// that plaintext got out.
constexpr const char* kMarker = "marker-7f3a9c-plaintext-never-stored";

// Holds a source directory, one age key pair and the configuration for the test server. A test
// sets the recipients in cfg_ and then calls runOnce, which writes cfg_ out and starts the
// program.
class EncryptedOneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cos_.ok());
    // Made once here, because runOnce only rewrites the file inside and a test may call it several
    // times.
    ASSERT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
    cfg_ = cos_.config();
    cfg_.Backup.DataDir = source_.path();
    ASSERT_EQ(::mkdir((source_ / "docs").c_str(), 0755), 0);
    writeTextFile(source_ / "a.txt", std::string(kMarker) + "\n");
    writeTextFile(source_ / "docs/报告.md", std::string(300000, 'z') + kMarker + "\n");
    ASSERT_EQ(runProcess({"/usr/bin/age-keygen", "-o", keys_ / "key.txt"}).status, 0);
    recipient_ = runProcess({"/usr/bin/age-keygen", "-y", keys_ / "key.txt"}).out;
    recipient_.pop_back();  // the line feed
  }

  // Saves cfg_ as it stands at the call, so changes must come first. The empty text makes standard
  // input a pipe, not a terminal.
  ProcessResult runOnce() {
    EXPECT_TRUE(saveConfig(work_ / "config/config.toml", cfg_));
    ProcessOptions po{.cwd = work_.path(), .stdinText = "", .timeoutSeconds = 90};
    cos_.applyTo(po);
    return runOstrel({}, po);
  }

  CosServer cos_;
  TempDir work_, source_, keys_;
  Config cfg_;
  std::string recipient_;
};

TEST_F(EncryptedOneShot, StoresAnAgeFileThatAgeZstdAndTarRestore) {
  // A second key pair in a directory of its own, since both identity files are named key.txt.
  TempDir paper;
  ASSERT_EQ(runProcess({"/usr/bin/age-keygen", "-o", paper / "key.txt"}).status, 0);
  const std::string paperKey = runProcess({"/usr/bin/age-keygen", "-y", paper / "key.txt"}).out;
  // The substr drops the line feed that age-keygen prints after the key, as pop_back does for
  // recipient_.
  cfg_.Encryption.Recipients = {recipient_, paperKey.substr(0, paperKey.size() - 1)};
  ProcessResult r = runOnce();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = withoutLogStamps(r.out);
  EXPECT_NE(out.find("[backup] 备份将以 age 加密 (2 个公钥)\n"), std::string::npos) << r.out;
  EXPECT_EQ(out.find(kMarker), std::string::npos);

  const std::vector<std::string> keys = cos_.keys();
  ASSERT_EQ(keys.size(), 1u);
  // regex_match must cover the whole key, so .age has to follow .tar.zst and end the name.
  EXPECT_TRUE(std::regex_match(keys[0], std::regex(R"(backup/backup-\d{8}-\d{6}\.tar\.zst\.age)"))) << keys[0];
  const std::string stored = *cos_.readObject(keys[0]);
  EXPECT_TRUE(stored.starts_with("age-encryption.org/v1\n-> X25519 "));
  EXPECT_EQ(stored.find(kMarker), std::string::npos);

  // Either key opens it with the standard tools.
  for (const std::string& identity : {keys_ / "key.txt", paper / "key.txt"}) {
    TempDir restore;
    writeTextFile(restore / "b.tar.zst.age", stored);
    ASSERT_EQ(::mkdir((restore / "out").c_str(), 0755), 0);
    // With sh -c the argument after the script becomes $0, so the identity's path needs no quoting
    // of its own. The pipeline's status is that of tar, its last command; the diff below compares
    // the contents.
    auto unpacked = runProcess({"/bin/sh", "-c",
                                "age -d -i \"$0\" b.tar.zst.age | zstd -d | tar -x -C out", identity},
                               {.cwd = restore.path()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    auto diff = runProcess({"/usr/bin/diff", "-r", source_.path(), restore / "out"});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }
}

TEST_F(EncryptedOneShot, KeyThatDoesNotReadStopsTheRunBeforeAnythingIsStored) {
  // The message counts recipients from 1: the key cut to 30 characters is element 1 of its list
  // and is reported as number 2.
  struct Case {
    std::vector<std::string> recipients;
    std::string line;
  } const cases[] = {
      {{recipient_, recipient_.substr(0, 30)},
       "配置错误: [encryption] recipients 的第 2 个公钥无效: age 公钥格式错误 (Bech32 校验失败)"},
      {{"age1pq1x34nzsvr0rxjsgdn8zgyhfe8j7ceq5r9rdelkjuh3y235jzxshfg87pzf5zrq"},
       "配置错误: [encryption] recipients 的第 1 个公钥无效: 不支持后量子公钥 (age1pq1…)，请使用 X25519 公钥 "
       "(age1…)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    cfg_.Encryption.Recipients = c.recipients;
    ProcessResult r = runOnce();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // Looks at all keys, not just archive names, so an object of any name would fail the test.
    EXPECT_TRUE(cos_.keys().empty());
  }
}

}  // namespace
}  // namespace ostrel
