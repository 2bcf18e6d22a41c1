#pragma once

#include <string_view>

#include "core/error.h"
#include "crypto/primitives.h"

namespace ostrel {

// The longest passphrase read, in bytes.
inline constexpr size_t kMaxPassphraseBytes = 1024;

// Whether standard input is a terminal, where a passphrase can be asked for.
bool passphraseTerminal();

// Writes `prompt`, then reads a passphrase from the terminal on standard
// input with its echo off (put back however the reading ends, a stop signal
// included): byte for byte up to the line feed, which is not part of it,
// nothing trimmed. Fails when standard input is not a terminal, when the
// input ends before a line feed, or past kMaxPassphraseBytes.
Result<SecretBytes> readPassphrase(std::string_view prompt);

}  // namespace ostrel
