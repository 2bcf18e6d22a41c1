/*
 * Reads and writes the text header of an age file, which carries the file key wrapped once per
 * stanza and ends in a MAC. For reading, findAgeHeaderEnd measures the header in a growing buffer,
 * parseAgeHeader splits and checks it, and unwrapFileKey opens a stanza and then verifies the MAC.
 * For writing, the wrapFor functions make stanzas and encodeAgeHeader lays them out and signs them
 * with the file key. The functions that open stanzas rely on the form checks made while parsing,
 * so an AgeHeader must have come through parseAgeHeader first.
 */
#include "crypto/age_header.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "absl/strings/str_format.h"
#include "crypto/base64.h"

namespace ostrel {
namespace {

// These labels go into the key derivation on both the wrapping and the opening side; changing one
// makes existing files impossible to open.
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptSaltLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kColumns = 64;
constexpr size_t kWrappedKeySize = kAgeFileKeySize + kPolyTagSize;

Error headerError(std::string_view reason) {
  return Error(absl::StrFormat("age 头部格式错误: %s", reason));
}

// The range leaves out the blank, which separates arguments, and control characters. Bytes from
// 0x80 up fail whether char is signed or not.
bool isVchar(char c) { return c >= 0x21 && c <= 0x7E; }

// The next line of `rest` without its line feed; false when no line feed
// is left.
bool nextLine(std::string_view& rest, std::string_view& line) {
  // Without a line feed both views stay untouched, so a caller still sees the previous line.
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

// The forms age's X25519 and scrypt identities demand of their stanzas.
Status checkStanzaForm(const AgeStanza& s) {
  // args[0] exists because the parser refuses an empty argument. A stanza of another type passes
  // unchecked, and unwrapFileKey later skips it.
  if (s.args[0] == "X25519") {
    if (s.args.size() != 2) return std::unexpected(headerError("X25519 节的参数个数错误"));
    auto share = decodeBase64NoPad(s.args[1]);
    if (!share || share->size() != kX25519KeySize) {
      return std::unexpected(headerError("X25519 节的临时公钥错误"));
    }
    if (s.body.size() != kWrappedKeySize) return std::unexpected(headerError("X25519 节的内容长度错误"));
  } else if (s.args[0] == "scrypt") {
    if (s.args.size() != 3) return std::unexpected(headerError("scrypt 节的参数个数错误"));
    auto salt = decodeBase64NoPad(s.args[1]);
    if (!salt || salt->size() != 16) return std::unexpected(headerError("scrypt 节的盐错误"));
    const std::string& wf = s.args[2];
    int value = 0;
    // One or two digits without a leading zero: "18" passes, "08" and "100" do not. The conversion
    // below therefore cannot fail or overflow.
    const bool digits = !wf.empty() && wf.size() <= 2 && wf[0] >= '1' && wf[0] <= '9' &&
                        std::all_of(wf.begin(), wf.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::unexpected(headerError("scrypt 节的工作因子错误"));
    std::from_chars(wf.data(), wf.data() + wf.size(), value);
    // Each step of the work factor doubles the cost of scrypt, so the limit is applied here,
    // before a key is derived from the header's number.
    if (value > kMaxAgeWorkFactor) {
      return std::unexpected(headerError(absl::StrFormat("scrypt 工作因子 %d 超过上限 %d", value, kMaxAgeWorkFactor)));
    }
    if (s.body.size() != kWrappedKeySize) return std::unexpected(headerError("scrypt 节的内容长度错误"));
  }
  return ok();
}

Result<SecretBytes> headerMac(const SecretBytes& fileKey, std::string_view macInput) {
  SecretBytes key = OSTREL_TRY(hkdfSha256(fileKey.view(), "", "header"));
  return SecretBytes(OSTREL_TRY(hmacSha256(key.view(), macInput)));
}

// An empty result sends unwrapFileKey on to the next identity, while an error ends the whole
// search. The salt is the share followed by the recipient's public key, in the same order as in
// wrapForRecipient.
Result<std::optional<SecretBytes>> openX25519(const AgeStanza& s, const AgeIdentity& id) {
  const std::string share = *decodeBase64NoPad(s.args[1]);
  SecretBytes shared = OSTREL_TRY(x25519SharedSecret(id.secretKey.view(), share));
  SecretBytes wrapKey = OSTREL_TRY(hkdfSha256(shared.view(), share + id.recipient.publicKey, kX25519Info));
  return openWithZeroNonce(wrapKey.view(), s.body);
}

Result<std::optional<SecretBytes>> openScrypt(const AgeStanza& s, const SecretBytes& passphrase) {
  const std::string salt = *decodeBase64NoPad(s.args[1]);
  int workFactor = 0;
  std::from_chars(s.args[2].data(), s.args[2].data() + s.args[2].size(), workFactor);
  SecretBytes wrapKey =
      OSTREL_TRY(scryptKey(passphrase.view(), std::string(kScryptSaltLabel) + salt, workFactor));
  return openWithZeroNonce(wrapKey.view(), s.body);
}

}  // namespace

// Returns the header's length including the line feed of the MAC line, or an empty optional when
// more data is needed. Only the bytes present are compared with the version line, so a short or
// empty buffer is not refused too early. With `resume`, successive calls must pass the same data,
// grown at its end.
Result<std::optional<size_t>> findAgeHeaderEnd(std::string_view data, size_t* resume) {
  const size_t prefix = std::min(data.size(), kAgeVersionLine.size());
  if (data.substr(0, prefix) != kAgeVersionLine.substr(0, prefix)) {
    // Another version keeps the common beginning; anything else is no age file.
    constexpr std::string_view kFamily = "age-encryption.org/";
    const size_t n = std::min(data.size(), kFamily.size());
    if (data.substr(0, n) == kFamily.substr(0, n) && data.size() > kFamily.size()) {
      return std::unexpected(headerError("不支持的 age 版本"));
    }
    return std::unexpected(headerError("不是 age 加密文件"));
  }
  // The MAC line is the first line that begins "---": no stanza line does.
  const size_t start = std::max(resume != nullptr ? *resume : 0, kAgeVersionLine.size() - 1);
  // The search can start on the line feed that ends the version line, so a mark directly after it
  // is found. The mark is four bytes long, and up to three of them may already be at the end of
  // the buffer: after 200 bytes without a mark, the next search starts at 197.
  const size_t mark = data.find("\n---", start);
  if (mark != std::string_view::npos) {
    const size_t end = data.find('\n', mark + 1);
    if (end != std::string_view::npos && end + 1 <= kMaxAgeHeaderSize) return std::optional<size_t>(end + 1);
  }
  // This also catches a MAC line that is complete but ends beyond the limit. Payload after a
  // header that fits does not count, since that case has already returned.
  if (data.size() > kMaxAgeHeaderSize) {
    return std::unexpected(headerError(absl::StrFormat("头部超过 %d 字节", kMaxAgeHeaderSize)));
  }
  // The next look starts at the mark, or where a mark cut short may begin.
  if (resume != nullptr) {
    *resume = mark != std::string_view::npos ? mark : (data.size() >= 3 ? data.size() - 3 : 0);
  }
  return std::optional<size_t>();
}

// Takes exactly the header, up to and including the line feed of the MAC line, as findAgeHeaderEnd
// measures it.
Result<AgeHeader> parseAgeHeader(std::string_view header) {
  std::string_view rest = header;
  std::string_view line;
  if (!nextLine(rest, line) || std::string(line) + "\n" != kAgeVersionLine) {
    return std::unexpected(headerError(line.starts_with("age-encryption.org/") ? "不支持的 age 版本"
                                                                                : "不是 age 加密文件"));
  }
  AgeHeader out;
  bool scrypt = false;
  for (;;) {
    if (!nextLine(rest, line)) return std::unexpected(headerError("头部不完整"));
    if (line.starts_with("---")) break;
    if (!line.starts_with("-> ")) return std::unexpected(headerError("节应以 \"-> \" 开头"));
    AgeStanza stanza;
    std::string_view args = line.substr(3);
    for (;;) {
      const size_t sp = args.find(' ');
      std::string_view arg = args.substr(0, sp);
      // Two blanks in a row, a blank at the end of the line or no argument at all lead here.
      if (arg.empty()) return std::unexpected(headerError("节的参数为空"));
      if (!std::all_of(arg.begin(), arg.end(), isVchar)) {
        return std::unexpected(headerError("节的参数含有无效字符"));
      }
      stanza.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      args.remove_prefix(sp + 1);
    }
    std::string body;
    for (;;) {
      if (!nextLine(rest, line)) return std::unexpected(headerError("节的内容不完整"));
      if (line.size() > kColumns) return std::unexpected(headerError("节的内容行超过 64 列"));
      body += line;
      // A full line means that another follows, so a body of exactly 64 characters needs an empty
      // line after it to end.
      if (line.size() < kColumns) break;
    }
    auto decoded = decodeBase64NoPad(body);
    if (!decoded) return std::unexpected(headerError("节的内容不是规范的 base64"));
    stanza.body = std::move(*decoded);
    OSTREL_TRY(checkStanzaForm(stanza));
    scrypt = scrypt || stanza.args[0] == "scrypt";
    out.stanzas.push_back(std::move(stanza));
  }
  if (out.stanzas.empty()) return std::unexpected(headerError("头部没有接收者节"));
  // Checked after the loop, so the position of the scrypt stanza among the others makes no
  // difference.
  if (scrypt && out.stanzas.size() > 1) {
    return std::unexpected(headerError("scrypt 节必须是头部唯一的节"));
  }
  if (!rest.empty()) return std::unexpected(headerError("MAC 行之后还有内容"));
  // 32 bytes are 256 bits, which at six bits a character take 43 characters without padding.
  constexpr size_t kMacText = 43;
  if (line.size() != 4 + kMacText || line[3] != ' ') return std::unexpected(headerError("MAC 行格式错误"));
  auto mac = decodeBase64NoPad(line.substr(4));
  if (!mac || mac->size() != 32) return std::unexpected(headerError("MAC 不是规范的 base64"));
  out.mac = std::move(*mac);
  // `line` is the last line of the header here, as nothing follows it. The MAC covers everything
  // through the three dashes, without the blank: of a 200-byte header with its 47-byte last line,
  // 200 - 47 - 1 + 3 = 155 bytes.
  out.macInput = std::string(header.substr(0, header.size() - line.size() - 1 + 3));
  return out;
}

// Ends in "---" without blank or line feed, the exact text the MAC is computed over and
// parseAgeHeader cuts out again. The arguments are written as they are, so they must be non-empty
// and free of blanks and line feeds.
std::string encodeAgeHeaderBody(const std::vector<AgeStanza>& stanzas) {
  std::string out(kAgeVersionLine);
  for (const AgeStanza& s : stanzas) {
    out += "->";
    for (const std::string& arg : s.args) out += " " + arg;
    out += "\n";
    const std::string body = encodeBase64NoPad(s.body);
    size_t i = 0;
    for (; i + kColumns <= body.size(); i += kColumns) out += body.substr(i, kColumns) + "\n";
    out += body.substr(i) + "\n";  // the last line is shorter than 64, maybe empty
  }
  out += "---";
  return out;
}

Result<std::string> encodeAgeHeader(const std::vector<AgeStanza>& stanzas, const SecretBytes& fileKey) {
  std::string out = encodeAgeHeaderBody(stanzas);
  SecretBytes mac = OSTREL_TRY(headerMac(fileKey, out));
  out += " " + encodeBase64NoPad(mac.view()) + "\n";
  return out;
}

// A new ephemeral key for each call gives each stanza its own wrap key, which is what permits the
// fixed zero nonce. Only its public share is stored; the recipient reaches the same shared secret
// from that share and its own secret key.
Result<AgeStanza> wrapForRecipient(const SecretBytes& fileKey, const AgeRecipient& recipient) {
  SecretBytes ephemeral = OSTREL_TRY(randomBytes(kX25519KeySize));
  const std::string share = OSTREL_TRY(x25519PublicKey(ephemeral.view()));
  SecretBytes shared = OSTREL_TRY(x25519SharedSecret(ephemeral.view(), recipient.publicKey));
  SecretBytes wrapKey = OSTREL_TRY(hkdfSha256(shared.view(), share + recipient.publicKey, kX25519Info));
  std::string body = OSTREL_TRY(sealWithZeroNonce(wrapKey.view(), fileKey.view()));
  return AgeStanza{{"X25519", encodeBase64NoPad(share)}, std::move(body)};
}

// The random salt makes the wrap key new for each call, even with the same passphrase.
// parseAgeHeader refuses a work factor above kMaxAgeWorkFactor.
Result<AgeStanza> wrapForPassphrase(const SecretBytes& fileKey, std::string_view passphrase, int workFactor) {
  SecretBytes salt = OSTREL_TRY(randomBytes(16));
  SecretBytes wrapKey =
      OSTREL_TRY(scryptKey(passphrase, std::string(kScryptSaltLabel) + std::string(salt.view()), workFactor));
  std::string body = OSTREL_TRY(sealWithZeroNonce(wrapKey.view(), fileKey.view()));
  return AgeStanza{{"scrypt", encodeBase64NoPad(salt.view()), std::to_string(workFactor)}, std::move(body)};
}

Result<SecretBytes> unwrapFileKey(const AgeHeader& header, const AgeKeys& keys) {
  std::optional<SecretBytes> fileKey;
  bool sawScrypt = false;
  for (const AgeStanza& s : header.stanzas) {
    if (s.args[0] == "X25519") {
      for (const AgeIdentity& id : keys.identities) {
        fileKey = OSTREL_TRY(openX25519(s, id));
        // Leaves only the loop over identities; the check after the stanza's branches ends the
        // outer loop.
        if (fileKey) break;
      }
    } else if (s.args[0] == "scrypt") {
      sawScrypt = true;
      if (keys.passphrase) fileKey = OSTREL_TRY(openScrypt(s, *keys.passphrase));
    }
    if (fileKey) break;
  }
  if (!fileKey) {
    if (sawScrypt && keys.passphrase) return std::unexpected(Error("口令错误", ErrorKind::NoMatchingKey));
    if (sawScrypt) return std::unexpected(Error("此文件以口令加密，需要口令", ErrorKind::NoMatchingKey));
    return std::unexpected(Error("没有与此文件匹配的私钥", ErrorKind::NoMatchingKey));
  }
  // The MAC key comes from the file key, so the header can be verified only now, and the file key
  // is not handed out before that succeeds.
  SecretBytes mac = OSTREL_TRY(headerMac(*fileKey, header.macInput));
  // The sizes are compared first because CRYPTO_memcmp reads mac.size() bytes from both sides; its
  // running time does not depend on where they differ.
  if (header.mac.size() != mac.size() || CRYPTO_memcmp(header.mac.data(), mac.view().data(), mac.size()) != 0) {
    return std::unexpected(Error("age 头部 MAC 校验失败: 头部被篡改或损坏"));
  }
  return std::move(*fileKey);
}

}  // namespace ostrel
