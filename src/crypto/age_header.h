#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/age_keys.h"
#include "crypto/primitives.h"

namespace ostrel {

// The age file format, version 1: a text header that wraps a 16-byte file
// key for each recipient (a stanza each) and ends with a MAC, then the
// payload.

inline constexpr std::string_view kAgeVersionLine = "age-encryption.org/v1\n";
inline constexpr size_t kAgeFileKeySize = 16;
// A header is read whole before anything else; one larger than this is
// refused (a header for a hundred recipients takes about 15 KiB).
inline constexpr size_t kMaxAgeHeaderSize = 1 << 20;
// The highest scrypt work factor (log2 N) read: age's own limit, 4 GiB.
inline constexpr int kMaxAgeWorkFactor = 22;
// The work factor written: age's own choice, about 1 s and 256 MiB.
inline constexpr int kAgeWorkFactor = 18;

struct AgeStanza {
  std::vector<std::string> args;  // args[0] is the stanza's type
  std::string body;               // the decoded body
};

struct AgeHeader {
  std::vector<AgeStanza> stanzas;
  std::string mac;       // 32 bytes
  std::string macInput;  // the header's bytes up to and including "---"
};

// Where the header at the start of `data` ends: the offset past the line
// feed of its MAC line, or nothing while the header is not complete. With
// `resume`, a caller that appends to `data` between calls has the search
// go on where the last call left it (start at 0). Fails when the bytes
// cannot begin an age file or the header grows past kMaxAgeHeaderSize.
Result<std::optional<size_t>> findAgeHeaderEnd(std::string_view data, size_t* resume = nullptr);

// Reads a header strictly: exactly the bytes findAgeHeaderEnd delimits, in
// canonical form (a header that parses is written back byte for byte by
// encodeAgeHeaderBody). The forms of the X25519 and scrypt stanzas are
// checked too, and an scrypt stanza beside another one is refused. Errors
// read "age 头部格式错误: <reason>".
Result<AgeHeader> parseAgeHeader(std::string_view header);

// The header's text up to and including "---" (the MAC's input).
std::string encodeAgeHeaderBody(const std::vector<AgeStanza>& stanzas);

// The complete header for `stanzas`, its MAC made with `fileKey`.
Result<std::string> encodeAgeHeader(const std::vector<AgeStanza>& stanzas, const SecretBytes& fileKey);

// A stanza that wraps `fileKey` for an X25519 recipient (a new ephemeral
// key each call) / for a passphrase (a new salt each call).
Result<AgeStanza> wrapForRecipient(const SecretBytes& fileKey, const AgeRecipient& recipient);
Result<AgeStanza> wrapForPassphrase(const SecretBytes& fileKey, std::string_view passphrase,
                                    int workFactor = kAgeWorkFactor);

// What may open a header: X25519 identities, or a passphrase for a header
// with one scrypt stanza.
struct AgeKeys {
  std::vector<AgeIdentity> identities;
  std::optional<SecretBytes> passphrase;
};

// The file key of a parsed header, once its MAC holds. An error of kind
// ErrorKind::NoMatchingKey when no stanza opens with `keys` ("口令错误" for a
// passphrase, else "没有与此文件匹配的私钥"); "age 头部 MAC 校验失败" when
// the MAC does not hold.
Result<SecretBytes> unwrapFileKey(const AgeHeader& header, const AgeKeys& keys);

}  // namespace ostrel
