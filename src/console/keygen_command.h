#pragma once

namespace ostrel {

// --keygen: makes the X25519 identity of encrypted backups at a terminal.
// The passphrase is asked for twice without echo (an empty answer makes a
// random one, shown once); the identity, encrypted to it, is uploaded to
// `<prefix>ostrel-identity.age` first and only then written to
// config/identity.age (0600), and its public key added to [encryption]
// recipients. Refuses, changing nothing, when recipients are set or either
// copy of an identity exists. Returns the exit status: 0 done, 1 refused or
// failed, 2 without a terminal.
int runKeygenCommand();

}  // namespace ostrel
