#pragma once

#include <optional>
#include <string>

#include "console/backup_screen.h"
#include "core/error.h"
#include "crypto/age_header.h"

namespace ostrel {

// Whether an identity can be had for an encrypted backup: one named by
// --identity, or a terminal to ask the passphrase of the default one at.
bool identityReachable(const std::optional<std::string>& identity);

// The identity that opens encrypted backups: the file --identity names (a
// plain one, or one protected by a passphrase), the bucket's copy
// ("bucket"), or without --identity config/identity.age when it exists,
// else the bucket's copy (which must be protected by a passphrase: a plain
// one could have been put there by anyone who can write to the bucket). A
// passphrase is asked for on the terminal, with
// its echo off, before anything else is downloaded. When the configuration
// names recipients and the identity's public key is not among them, a
// warning says so. A wrong passphrase fails with kind NoMatchingKey.
Result<AgeKeys> loadIdentity(const ConfigWithClient& loaded, const std::optional<std::string>& identity);

}  // namespace ostrel
