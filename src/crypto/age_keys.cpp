/*
 * Turns X25519 keys into Bech32 text and back, one at a time or as a whole identity file. The
 * parsers check HRP, checksum and length before they build a key. An identity's public half is
 * computed from its secret half, so the two cannot disagree. Buffers that held a decoded or
 * encoded secret are overwritten with OPENSSL_cleanse once a SecretBytes has been made from them.
 */
#include "crypto/age_keys.h"

#include <openssl/crypto.h>

#include "absl/strings/str_format.h"
#include "crypto/bech32.h"

namespace ostrel {
namespace {

constexpr std::string_view kRecipientHrp = "age";
// Lower case, because decodeBech32 hands back the HRP in lower case whatever the text used.
constexpr std::string_view kIdentityHrp = "age-secret-key-";

}  // namespace

Result<AgeRecipient> parseAgeRecipient(std::string_view text) {
  // Tested before the general prefix, which these keys match too; the other way round they would
  // get a misleading format or length error.
  if (text.starts_with("age1pq1")) {
    return std::unexpected(Error("不支持后量子公钥 (age1pq1…)，请使用 X25519 公钥 (age1…)"));
  }
  if (!text.starts_with("age1")) return std::unexpected(Error("不是 age 公钥 (应以 age1 开头)"));
  auto decoded = decodeBech32(text);
  // The prefix alone does not prove the HRP: the separator is the last "1", so "age1x1…" has the
  // HRP "age1x".
  if (!decoded || decoded->hrp != kRecipientHrp) {
    return std::unexpected(Error("age 公钥格式错误 (Bech32 校验失败)"));
  }
  if (decoded->data.size() != kX25519KeySize) return std::unexpected(Error("age 公钥长度错误"));
  return AgeRecipient{std::move(decoded->data)};
}

std::string formatAgeRecipient(const AgeRecipient& recipient) {
  return encodeBech32(kRecipientHrp, recipient.publicKey);
}

Result<AgeIdentity> parseAgeIdentity(std::string_view text) {
  auto decoded = decodeBech32(text);
  if (!decoded || decoded->hrp != kIdentityHrp || decoded->data.size() != kX25519KeySize) {
    // A text with the wrong HRP or length may still hold a real secret, so its bytes are wiped on
    // this path as well.
    if (decoded) OPENSSL_cleanse(decoded->data.data(), decoded->data.size());
    return std::unexpected(Error("age 私钥格式错误"));
  }
  AgeIdentity identity{SecretBytes(decoded->data), {}};
  OPENSSL_cleanse(decoded->data.data(), decoded->data.size());
  identity.recipient.publicKey = OSTREL_TRY(x25519PublicKey(identity.secretKey.view()));
  return identity;
}

SecretBytes formatAgeIdentity(const AgeIdentity& identity) {
  std::string text = encodeBech32(kIdentityHrp, identity.secretKey.view());
  // Upper-cased only after encoding: the checksum covers the lower-case HRP, and decodeBech32
  // lowers the letters again before it checks.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  SecretBytes secret(text);
  OPENSSL_cleanse(text.data(), text.size());
  return secret;
}

Result<AgeIdentity> generateAgeIdentity() {
  AgeIdentity identity{OSTREL_TRY(randomBytes(kX25519KeySize)), {}};
  identity.recipient.publicKey = OSTREL_TRY(x25519PublicKey(identity.secretKey.view()));
  return identity;
}

Result<std::vector<AgeIdentity>> parseAgeIdentityFile(std::string_view text) {
  std::vector<AgeIdentity> out;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    // Without a final line feed `end` is npos: substr then takes all that is left, and `text`
    // becomes empty, which ends the loop.
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto identity = parseAgeIdentity(line);
    if (!identity) {
      return std::unexpected(Error(absl::StrFormat("身份文件第 %d 行不是 age X25519 私钥", lineNo)));
    }
    out.push_back(std::move(*identity));
  }
  if (out.empty()) return std::unexpected(Error("身份文件中没有 age 私钥"));
  return out;
}

SecretBytes formatAgeIdentityFile(const AgeIdentity& identity, std::string_view createdText) {
  SecretBytes out(absl::StrFormat("# created: %s\n# public key: %s\n", createdText,
                                  formatAgeRecipient(identity.recipient)));
  out.append(formatAgeIdentity(identity).view());
  out.append("\n");
  return out;
}

}  // namespace ostrel
