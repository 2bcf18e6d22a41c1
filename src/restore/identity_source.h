#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cos_client.h"
#include "core/error.h"
#include "crypto/age_keys.h"
#include "crypto/primitives.h"

namespace ostrel {

// Where the identity that opens encrypted backups is kept: beside the
// configuration, and in the bucket under the prefix, both encrypted to the
// user's passphrase.
inline constexpr const char* kLocalIdentityPath = "config/identity.age";
inline constexpr const char* kBucketIdentityName = "ostrel-identity.age";
// An identity file larger than this is no identity file.
inline constexpr size_t kMaxIdentityFileBytes = 64 * 1024;

// Whether the bytes of an identity file are an age file: an identity
// protected by a passphrase.
bool isPassphraseProtected(std::string_view bytes);

// The identities of an identity file: a plain one as age-keygen writes it,
// or one protected by `passphrase` (required then). A wrong passphrase
// fails with an error of kind ErrorKind::NoMatchingKey ("口令错误").
Result<std::vector<AgeIdentity>> openIdentityFile(std::string_view bytes,
                                                  const std::optional<SecretBytes>& passphrase);

// The bucket's copy, `<prefix>ostrel-identity.age`, downloaded whole with
// its CRC-64 checked; nothing when there is no such object.
Result<std::optional<std::string>> downloadBucketIdentity(const CosClient& client,
                                                          const std::string& prefix);

}  // namespace ostrel
