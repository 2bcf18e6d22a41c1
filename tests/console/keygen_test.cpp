// --keygen at a real terminal against the COS test server: the identity
// goes to the bucket first, then beside the configuration, and its public
// key into [encryption]; the next backup is encrypted to it and the real age
// tool opens it with the passphrase. It never replaces an existing key.
#include <sys/stat.h>

#include <regex>
#include <string>

#include "core/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using testing::PtyOptions;
using testing::PtySession;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;
using ::testing::HasSubstr;

constexpr const char* kPassphrase = "correct horse battery";

class KeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cos_.ok());
    ASSERT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
    Config cfg = cos_.config();
    cfg.Backup.DataDir = source_.path();
    cfg.Backup.Exclude = std::vector<std::string>{"*.tmp"};
    ASSERT_TRUE(saveConfig(configPath(), cfg));
    writeTextFile(source_ / "a.txt", "alpha\n");
  }

  std::string configPath() const { return work_ / "config/config.toml"; }

  std::unique_ptr<PtySession> start(const std::vector<std::string>& args) {
    PtyOptions po{.cwd = work_.path(), .args = args};
    for (const auto& [k, v] : cos_.env()) po.env[k] = v;
    po.unsetEnv = CosServer::envToUnset();
    return std::make_unique<PtySession>(po);
  }

  CosServer cos_;
  TempDir work_, source_;
};

TEST_F(KeygenTest, MakesTheKeyUploadsItFirstAndTheNextBackupIsEncryptedToIt) {
  const Config before = *loadConfig(configPath());
  auto s = start({"--keygen"});
  ASSERT_TRUE(s->waitFor("直接回车则随机生成）: ")) << s->text();
  s->sendLine("short");
  ASSERT_TRUE(s->waitForNext("口令太短: 至少需要 12 个字符")) << s->text();
  ASSERT_TRUE(s->waitForNext("直接回车则随机生成）: ")) << s->text();
  s->sendLine(kPassphrase);
  ASSERT_TRUE(s->waitForNext("请再次输入口令: ")) << s->text();
  s->sendLine(kPassphrase);
  ASSERT_EQ(s->waitExit(60), 0) << s->text();
  const std::string text = s->text();
  EXPECT_THAT(text, Not(HasSubstr(kPassphrase)));
  EXPECT_THAT(text, Not(HasSubstr("AGE-SECRET-KEY")));

  // The same encrypted file in the bucket and beside the configuration.
  const std::string local = readTextFile(work_ / "config/identity.age");
  EXPECT_TRUE(local.starts_with("age-encryption.org/v1\n-> scrypt "));
  EXPECT_EQ(cos_.readObject("backup/ostrel-identity.age"), local);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "config/identity.age").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The public key joined the configuration; every other value stayed.
  Config after = *loadConfig(configPath());
  ASSERT_TRUE(after.Encryption.Recipients);
  ASSERT_EQ(after.Encryption.Recipients->size(), 1u);
  const std::string publicKey = after.Encryption.Recipients->front();
  EXPECT_THAT(text, HasSubstr(publicKey));
  after.Encryption = before.Encryption;
  EXPECT_EQ(after, before);

  // The next backup is encrypted to it; age opens it with the passphrase.
  testing::ProcessOptions po{.cwd = work_.path(), .stdinText = ""};
  cos_.applyTo(po);
  auto backup = testing::runOstrel({}, po);
  ASSERT_EQ(backup.status, 0) << backup.out;
  std::string archive;
  for (const std::string& k : cos_.keys()) {
    if (k.ends_with(".tar.zst.age")) archive = k;
  }
  ASSERT_FALSE(archive.empty());
  writeTextFile(work_ / "b.age", *cos_.readObject(archive));
  PtySession age({.args = {"-d", "-i", work_ / "config/identity.age", "-o", work_ / "b.tar.zst", work_ / "b.age"},
                  .program = "/usr/bin/age"});
  ASSERT_TRUE(age.waitFor("passphrase")) << age.text();
  age.sendLine(kPassphrase);
  ASSERT_EQ(age.waitExit(60), 0) << age.text();
  auto list = testing::runProcess({"/bin/tar", "--zstd", "-tf", work_ / "b.tar.zst"});
  EXPECT_THAT(list.out, HasSubstr("a.txt"));
}

TEST_F(KeygenTest, RefusesWhereAKeyExistsAndKeepsNothingWhenTheUploadFails) {
  const std::string config = readTextFile(configPath());
  // The upload fails: nothing is written here.
  cos_.failNext("PUT", 3, 403);
  {
    auto s = start({"--keygen"});
    ASSERT_TRUE(s->waitFor("直接回车则随机生成）: ")) << s->text();
    s->sendLine("");
    ASSERT_TRUE(s->waitForNext("已随机生成口令（只显示这一次，请抄写并妥善保管）: ")) << s->text();
    EXPECT_EQ(s->waitExit(60), 1) << s->text();
    EXPECT_THAT(s->text(), HasSubstr("上传身份文件到 COS 失败，未做任何改动"));
  }
  cos_.clearControls();
  EXPECT_FALSE(testing::pathExists(work_ / "config/identity.age"));
  EXPECT_EQ(readTextFile(configPath()), config);

  // A copy in the bucket, a local file, or recipients already set: refused.
  cos_.putObject("backup/ostrel-identity.age", "x");
  {
    auto s = start({"--keygen"});
    EXPECT_EQ(s->waitExit(30), 1) << s->text();
    EXPECT_THAT(s->text(), HasSubstr("COS 上已存在身份文件 backup/ostrel-identity.age，未生成新密钥"));
  }
  EXPECT_EQ(readTextFile(configPath()), config);
  writeTextFile(work_ / "config/identity.age", "y");
  {
    auto s = start({"--keygen"});
    EXPECT_EQ(s->waitExit(30), 1) << s->text();
    EXPECT_THAT(s->text(), HasSubstr("已存在身份文件 config/identity.age，未生成新密钥"));
  }
  EXPECT_EQ(readTextFile(work_ / "config/identity.age"), "y");
  EXPECT_EQ(cos_.readObject("backup/ostrel-identity.age"), "x");

  // Without a terminal it asks nothing.
  testing::ProcessOptions po{.cwd = work_.path(), .stdinText = ""};
  cos_.applyTo(po);
  auto r = testing::runOstrel({"--keygen"}, po);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("--keygen 需要在终端中运行"));
}

}  // namespace
}  // namespace ostrel
