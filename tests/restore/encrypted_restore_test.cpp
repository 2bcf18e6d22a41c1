// --list, --verify and --restore of encrypted backups through the real
// binary against the COS test server: an age-keygen identity named by
// --identity, the passphrase-protected identity beside the configuration
// and in the bucket (the passphrase typed at a real terminal), the check
// without a key, and damage that only the decryption can see.
#include <sys/stat.h>

#include <string>

#include "core/config.h"
#include "crypto/age_stream.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"
#include "support/pattern_bytes.h"
#include "support/pty_session.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassphrase = "a passphrase: typed as is ";

class EncryptedRestoreTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    identity_ = *generateAgeIdentity();
    const SecretBytes text = formatAgeIdentityFile(identity_, "2025-01-03T09:05:07Z");
    writeTextFile(keys_ / "key.txt", text.view(), 0600);
    Config cfg = *loadConfig(work_ / "config/config.toml");
    cfg.Encryption.Recipients = {formatAgeRecipient(identity_.recipient)};
    ASSERT_TRUE(saveConfig(work_ / "config/config.toml", cfg));
    writeTextFile(source_ / "a.txt", "alpha\n");
    ASSERT_EQ(::mkdir((source_ / "d").c_str(), 0755), 0);
    writeTextFile(source_ / "d/b.bin", patternBytes(700000));
  }

  // The identity file encrypted to kPassphrase (a low work factor, for speed).
  std::string protectedIdentity() const {
    StringSinkForTest sink;
    auto enc = AgeEncryptor::createForPassphrase(kPassphrase, 10, sink);
    EXPECT_TRUE(enc);
    EXPECT_TRUE((*enc)->write(formatAgeIdentityFile(identity_, "2025-01-03T09:05:07Z").view()));
    EXPECT_TRUE((*enc)->close());
    return sink.data;
  }

  // The program at a real terminal; types `passphrase` at the prompt.
  int atTerminal(const std::vector<std::string>& args, const std::string& passphrase, std::string& text) {
    PtyOptions po{.cwd = work_.path(), .args = args};
    for (const auto& [k, v] : cos_.env()) po.env[k] = v;
    po.unsetEnv = CosServer::envToUnset();
    PtySession s(po);
    if (!s.waitFor("请输入身份文件的口令: ")) {
      text = s.text();
      return -1;
    }
    s.sendLine(passphrase);
    const int status = s.waitExit(120);
    text = s.text();
    return status;
  }

  // The restored tree equals the source.
  void expectSame(const std::string& dir) const {
    auto diff = runProcess({"/usr/bin/diff", "-r", source_.path(), dir});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }

  struct StringSinkForTest final : ByteSink {
    std::string data;
    Status write(std::span<const char> b) override {
      data.append(b.data(), b.size());
      return ok();
    }
    Status close() override { return ok(); }
  };

  AgeIdentity identity_;
  TempDir keys_;
};

TEST_F(EncryptedRestoreTest, ListVerifyAndRestoreWithAnIdentityFile) {
  backUp();
  ProcessResult list = ostrel({"--list"});
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_THAT(list.out, ::testing::MatchesRegex(
                            "(.|\n)*backup-[0-9]{8}-[0-9]{6}\\.tar\\.zst\\.age  [0-9-]+ [0-9:]+  .*  🔒  \\*\n"));

  // Without the identity: the ciphertext only, and no prompt.
  ProcessResult check = ostrel({"--verify"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_THAT(check.out, HasSubstr("[done] ✅ 密文完整（未解密，内容未校验）\n"));
  EXPECT_THAT(check.out, Not(HasSubstr("口令")));

  ProcessResult full = ostrel({"--verify", "--identity=" + keys_ / "key.txt"});
  EXPECT_EQ(full.status, 0) << full.out;
  EXPECT_THAT(full.out, HasSubstr("[verify] 条目 3 个，文件内容 700 kB"));
  EXPECT_THAT(full.out, HasSubstr("[done] ✅ 备份可以恢复"));

  const std::string dir = place_ / "restored";
  ProcessResult r = ostrel({"--restore", "--to=" + dir, "--identity", keys_ / "key.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  expectSame(dir);
  EXPECT_THAT(r.out, Not(HasSubstr("AGE-SECRET-KEY")));
  EXPECT_THAT(dayLog(), Not(HasSubstr("AGE-SECRET-KEY")));
}

TEST_F(EncryptedRestoreTest, WithoutIdentityOrTerminalNothingIsDownloaded) {
  backUp();
  ProcessResult r = ostrel({"--restore", "--to=" + place_ / "x"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr("此备份已加密，需要私钥: 请用 --identity=文件 指定身份文件（或 --identity=bucket "
                               "使用桶中的副本），或在终端中运行以输入身份文件的口令"));
  EXPECT_FALSE(objectRequested());
  EXPECT_TRUE(entriesOf(place_.path()).empty());
}

TEST_F(EncryptedRestoreTest, PassphraseOpensTheLocalAndTheBucketIdentity) {
  backUp();
  writeTextFile(work_ / "config/identity.age", protectedIdentity(), 0600);
  std::string text;
  const std::string dir = place_ / "local";
  ASSERT_EQ(atTerminal({"--restore", "--to=" + dir}, kPassphrase, text), 0) << text;
  expectSame(dir);
  EXPECT_THAT(text, Not(HasSubstr(kPassphrase)));

  ::unlink((work_ / "config/identity.age").c_str());
  cos_.putObject("backup/ostrel-identity.age", protectedIdentity());
  const std::string fromBucket = place_ / "bucket";
  ASSERT_EQ(atTerminal({"--restore", "--to=" + fromBucket}, kPassphrase, text), 0) << text;
  expectSame(fromBucket);
  EXPECT_THAT(text, HasSubstr("从 COS 读取身份文件: backup/ostrel-identity.age"));
  ASSERT_EQ(atTerminal({"--verify", "--identity=bucket"}, kPassphrase, text), 0) << text;
  EXPECT_THAT(text, HasSubstr("✅ 备份可以恢复"));

  // A plain identity in the bucket proves nothing of its origin: refused.
  cos_.putObject("backup/ostrel-identity.age", readTextFile(keys_ / "key.txt"));
  ProcessResult plain = ostrel({"--verify", "--identity=bucket"});
  EXPECT_EQ(plain.status, 1) << plain.out;
  EXPECT_THAT(plain.out, HasSubstr("❌ COS 上的身份文件 backup/ostrel-identity.age 没有口令保护，不予使用"));
}

TEST_F(EncryptedRestoreTest, WrongPassphraseOrForeignIdentityWritesNothing) {
  backUp();
  writeTextFile(work_ / "config/identity.age", protectedIdentity(), 0600);
  std::string text;
  // One byte more than the passphrase: typed as is, never trimmed.
  EXPECT_EQ(atTerminal({"--restore", "--to=" + place_ / "x"}, std::string(kPassphrase) + " ", text), 1) << text;
  EXPECT_THAT(text, HasSubstr("❌ 打开身份文件失败: 口令错误"));
  EXPECT_FALSE(objectRequested());

  const AgeIdentity other = *generateAgeIdentity();
  writeTextFile(keys_ / "other.txt", formatAgeIdentityFile(other, "2025-01-03T09:05:07Z").view(), 0600);
  ProcessResult r = ostrel({"--restore", "--to=" + place_ / "y", "--identity=" + keys_ / "other.txt"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[warn] ⚠️  身份文件的公钥 " + formatAgeRecipient(other.recipient) +
                               " 不在配置的 [encryption] recipients 中"));
  EXPECT_THAT(r.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: 解密备份失败: 没有与此文件匹配的私钥"));
  EXPECT_TRUE(entriesOf(place_.path()).empty());
}

// A chunk changed in the bucket with a CRC that matches it: the CRC passes,
// the chunk's tag does not, and the restore names its offset.
TEST_F(EncryptedRestoreTest, DamagedChunkFailsWithItsOffsetAndNothingIsRenamed) {
  backUp();
  const std::string key = cos_.keys().front();
  const std::string original = *cos_.readObject(key);
  std::string stored = original;
  const size_t header = **findAgeHeaderEnd(stored);
  const size_t chunk1 = header + kAgePayloadNonceSize + kAgeSealedChunkSize;
  ASSERT_GT(stored.size(), chunk1 + 100);
  stored[chunk1 + 50] ^= 0x01;
  cos_.putObject(key, stored);

  ProcessResult check = ostrel({"--verify"});
  EXPECT_EQ(check.status, 0) << check.out;  // the ciphertext's form still holds
  ProcessResult r = ostrel({"--restore", "--to=" + place_ / "x", "--identity=" + keys_ / "key.txt"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("解密备份失败: age 数据块 1 (偏移 " + std::to_string(chunk1) +
                               ") 认证失败: 数据被篡改或损坏"));
  EXPECT_TRUE(entriesOf(place_.path()).empty());

  cos_.putObject(key, original.substr(0, original.size() - 7));
  ProcessResult cut = ostrel({"--verify", "--identity=" + keys_ / "key.txt"});
  EXPECT_EQ(cut.status, 1) << cut.out;
  EXPECT_THAT(cut.out, HasSubstr("认证失败: 数据被截断、篡改或损坏"));
}

}  // namespace
}  // namespace ostrel::testing
