/*
 * Finds the identity file for a restore, opens it and returns its keys. The bytes come from a
 * named path, the local default or the bucket; if they are sealed, a passphrase is read before
 * they are opened. identityReachable looks at the argument and the terminal alone, so loadIdentity
 * can still fail after it returned true.
 */
#include "console/identity_prompt.h"

#include <sys/stat.h>

#include "console/passphrase_input.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/options.h"
#include "crypto/configured_recipients.h"
#include "restore/identity_source.h"

namespace ostrel {
namespace {

bool localIdentityExists() {
  struct stat st;
  return ::stat(kLocalIdentityPath, &st) == 0;
}

// The identity file's bytes and where they came from.
struct IdentityBytes {
  std::string bytes;
  // A path or an object key, used in message text.
  std::string source;
};

Result<IdentityBytes> identityBytes(const ConfigWithClient& loaded, const std::optional<std::string>& identity) {
  // Without an argument the local file wins and the bucket is the fallback. With one, just the
  // exact kBucketIdentity value means the bucket, and a path that cannot be read is an error, not
  // a reason to try the bucket.
  const bool bucket = identity ? *identity == kBucketIdentity : !localIdentityExists();
  if (!bucket) {
    const std::string path = identity ? *identity : std::string(kLocalIdentityPath);
    auto read = readFile(path, kMaxIdentityFileBytes);
    if (!read) return std::unexpected(Error::wrap("读取身份文件失败: %w", read.error()));
    return IdentityBytes{std::move(*read), path};
  }
  const std::string key = loaded.cfg.Cos.Prefix + kBucketIdentityName;
  printLog("restore", "从 COS 读取身份文件: " + key);
  auto got = OSTREL_TRY(downloadBucketIdentity(*loaded.client, loaded.cfg.Cos.Prefix));
  if (!got) return std::unexpected(Error("COS 上没有身份文件: " + key));
  // Only a file sealed with the user's passphrase proves it is the user's:
  // anyone who can write to the bucket could put a plain identity there.
  if (!isPassphraseProtected(*got)) {
    return std::unexpected(Error("COS 上的身份文件 " + key + " 没有口令保护，不予使用"));
  }
  return IdentityBytes{std::move(*got), key};
}

}  // namespace

bool identityReachable(const std::optional<std::string>& identity) {
  return identity.has_value() || passphraseTerminal();
}

Result<AgeKeys> loadIdentity(const ConfigWithClient& loaded, const std::optional<std::string>& identity) {
  IdentityBytes file = OSTREL_TRY(identityBytes(loaded, identity));
  std::optional<SecretBytes> passphrase;
  if (isPassphraseProtected(file.bytes)) {
    // A sealed file named by the argument passes identityReachable without a terminal, so the
    // terminal is tested again here.
    if (!passphraseTerminal()) {
      return std::unexpected(Error("身份文件 " + file.source + " 受口令保护，需要在终端中输入口令"));
    }
    passphrase = OSTREL_TRY(readPassphrase("请输入身份文件的口令: "));
    printLog("restore", "正在用口令解开身份文件 (scrypt，约需 1 秒)...");
  }
  auto identities = openIdentityFile(file.bytes, passphrase);
  // Wiped ahead of the error check, so a failed open clears the bytes too.
  wipeString(file.bytes);  // a plain identity file holds the secret key as text
  if (!identities) return std::unexpected(Error::wrap("打开身份文件失败: %w", identities.error()));
  const EncryptionConfig& configured = loaded.cfg.Encryption;
  if (configured.Recipients && !configured.Recipients->empty()) {
    bool known = false;
    // One match is enough; with none, the keys are still returned after the warning.
    for (const AgeIdentity& id : *identities) known = known || isConfiguredRecipient(configured, id.recipient);
    if (!known) {
      printLog("warn", "⚠️  身份文件的公钥 " + formatAgeRecipient((*identities)[0].recipient) +
                           " 不在配置的 [encryption] recipients 中");
    }
  }
  AgeKeys keys;
  keys.identities = std::move(*identities);
  return keys;
}

}  // namespace ostrel
