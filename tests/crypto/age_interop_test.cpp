// Files this program writes open with the real age tool, and files age
// writes open here: X25519 both ways at the chunk boundaries and beyond, an
// identity made by age-keygen on both sides, and identity files protected
// by a passphrase (ours read by age, age's read by ours).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/age_stream.h"
#include "crypto/string_sink.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::PtySession;
using testing::readTextFile;
using testing::runProcess;
using testing::StringSink;
using testing::TempDir;
using testing::writeTextFile;

std::string patternBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string encryptTo(const std::string& plain, const AgeRecipient& to) {
  StringSink sink;
  auto enc = AgeEncryptor::create(std::span(&to, 1), sink);
  EXPECT_TRUE(enc);
  EXPECT_TRUE((*enc)->write(plain));
  EXPECT_TRUE((*enc)->close());
  return sink.data;
}

Result<std::string> decryptWith(const std::string& file, AgeKeys keys) {
  StringSink sink;
  auto dec = AgeDecryptor::create(std::move(keys), sink);
  OSTREL_TRY(dec->write(file));
  OSTREL_TRY(dec->close());
  return sink.data;
}

// An identity made by age-keygen, as the file and as read by this program.
struct KeygenIdentity {
  std::string path;
  AgeIdentity identity;
};

KeygenIdentity ageKeygen(const TempDir& dir) {
  const std::string path = dir / "key.txt";
  auto made = runProcess({"/usr/bin/age-keygen", "-o", path});
  EXPECT_EQ(made.status, 0) << made.err;
  auto read = parseAgeIdentityFile(readTextFile(path));
  EXPECT_TRUE(read) << read.error().message();
  auto pub = runProcess({"/usr/bin/age-keygen", "-y", path});
  EXPECT_EQ(pub.out, formatAgeRecipient((*read)[0].recipient) + "\n");
  return {path, std::move((*read)[0])};
}

const size_t kSizes[] = {0, kAgeChunkSize - 1, kAgeChunkSize, kAgeChunkSize + 1, 5 * 1024 * 1024 + 3};

TEST(AgeInterop, AgeDecryptsWhatThisProgramEncrypts) {
  TempDir dir;
  KeygenIdentity key = ageKeygen(dir);
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    const std::string plain = patternBytes(n, static_cast<uint32_t>(n) + 1);
    writeTextFile(dir / "file.age", encryptTo(plain, key.identity.recipient));
    auto out = runProcess({"/usr/bin/age", "-d", "-i", key.path, dir / "file.age"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == plain);
  }
}

TEST(AgeInterop, ThisProgramDecryptsWhatAgeEncrypts) {
  TempDir dir;
  KeygenIdentity key = ageKeygen(dir);
  const std::string recipient = formatAgeRecipient(key.identity.recipient);
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    const std::string plain = patternBytes(n, static_cast<uint32_t>(n) + 2);
    writeTextFile(dir / "plain", plain);
    auto enc = runProcess({"/usr/bin/age", "-r", recipient, "-o", dir / "file.age", dir / "plain"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    AgeKeys keys;
    keys.identities.push_back(key.identity);
    auto got = decryptWith(readTextFile(dir / "file.age"), std::move(keys));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == plain);
  }
}

// Our identity file encrypted to a passphrase: `age -d -i identity.age`
// asks for the passphrase on the terminal and opens a file made for it.
TEST(AgeInterop, AgeOpensOurPassphraseProtectedIdentity) {
  TempDir dir;
  AgeIdentity identity = *generateAgeIdentity();
  const SecretBytes text = formatAgeIdentityFile(identity, "2025-01-03T09:05:07Z");
  StringSink sink;
  auto enc = AgeEncryptor::createForPassphrase("a passphrase of 24 bytes", 10, sink);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->write(text.view()));
  ASSERT_TRUE((*enc)->close());
  writeTextFile(dir / "identity.age", sink.data, 0600);
  const std::string plain = patternBytes(kAgeChunkSize + 1, 9);
  writeTextFile(dir / "file.age", encryptTo(plain, identity.recipient));

  PtySession age({.args = {"-d", "-i", dir / "identity.age", "-o", dir / "out", dir / "file.age"},
                  .program = "/usr/bin/age"});
  ASSERT_TRUE(age.waitFor("passphrase")) << age.text();
  age.sendLine("a passphrase of 24 bytes");
  ASSERT_EQ(age.waitExit(), 0) << age.text();
  EXPECT_TRUE(readTextFile(dir / "out") == plain);
}

// An identity file that age itself encrypted to a passphrase (age -p)
// opens here with that passphrase, and its identity decrypts.
TEST(AgeInterop, ThisProgramOpensAnIdentityAgeProtected) {
  TempDir dir;
  KeygenIdentity key = ageKeygen(dir);
  PtySession age({.args = {"-p", "-o", dir / "identity.age", key.path}, .program = "/usr/bin/age"});
  ASSERT_TRUE(age.waitFor("passphrase")) << age.text();
  age.sendLine("twelve chars or more");
  ASSERT_TRUE(age.waitForNext("onfirm")) << age.text();
  age.sendLine("twelve chars or more");
  ASSERT_EQ(age.waitExit(60), 0) << age.text();

  AgeKeys byPassphrase;
  byPassphrase.passphrase = SecretBytes("twelve chars or more");
  auto text = decryptWith(readTextFile(dir / "identity.age"), std::move(byPassphrase));
  ASSERT_TRUE(text) << text.error().message();
  auto identities = parseAgeIdentityFile(*text);
  ASSERT_TRUE(identities);
  EXPECT_EQ((*identities)[0].recipient, key.identity.recipient);
}

}  // namespace
}  // namespace ostrel
