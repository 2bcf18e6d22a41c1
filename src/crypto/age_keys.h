#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/primitives.h"

namespace ostrel {

// An age X25519 recipient: the public key "age1…".
struct AgeRecipient {
  std::string publicKey;  // 32 bytes
  bool operator==(const AgeRecipient&) const = default;
};

// An age X25519 identity: the secret key "AGE-SECRET-KEY-1…" and its
// public key.
struct AgeIdentity {
  SecretBytes secretKey;  // 32 bytes
  AgeRecipient recipient;
};

// Reads "age1…" (Bech32, HRP "age", 32 bytes). Post-quantum "age1pq1…" keys
// and every other form are refused, with a reason that never repeats the
// text (it may be a mistyped secret).
Result<AgeRecipient> parseAgeRecipient(std::string_view text);
std::string formatAgeRecipient(const AgeRecipient& recipient);

// Reads "AGE-SECRET-KEY-1…" (Bech32, HRP "AGE-SECRET-KEY-", 32 bytes).
Result<AgeIdentity> parseAgeIdentity(std::string_view text);
// The upper-case "AGE-SECRET-KEY-1…" text, as a secret.
SecretBytes formatAgeIdentity(const AgeIdentity& identity);

// A new identity from the system's random source.
Result<AgeIdentity> generateAgeIdentity();

// The identities of an identity file as age-keygen writes it: one
// "AGE-SECRET-KEY-1…" a line, "#" comments and empty lines passed over, "\n"
// or "\r\n" line ends. Any other line is refused with its line number; a
// file without an identity too.
Result<std::vector<AgeIdentity>> parseAgeIdentityFile(std::string_view text);

// An identity file as age-keygen writes one: the creation time, the public
// key and the secret key, each on a line of its own.
SecretBytes formatAgeIdentityFile(const AgeIdentity& identity, std::string_view createdText);

}  // namespace ostrel
