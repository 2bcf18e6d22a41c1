#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The command-line ways to get a backup back. Each loads the configuration
// as the immediate backup does, prints its lines and returns the exit
// status: 0 when it held, 1 when it failed (the configuration, COS, a
// missing backup, a refused target directory, a check of the stream), 2 for
// a name that is not a backup name. Nothing is downloaded before every
// refusal has had its chance.

// --list: the backups under the prefix, newest first, "*" on the newest.
int runListCommand();
// --verify[=NAME]: streams the backup and proves it restores, writing nothing.
// An encrypted backup without --identity is checked without decrypting (its
// CRC-64, its header's form, its length), and no passphrase is asked for.
int runVerifyCommand(const std::string& name, const std::optional<std::string>& identity = std::nullopt);
// --restore[=NAME] --to=DIR [--path=PATTERN...]: the same stream, extracted
// into DIR; with paths, only the entries they choose (a pattern that is
// refused is status 2). An encrypted backup needs its identity (see
// console/identity_prompt.h): without --identity and without a terminal the
// command ends with status 2 before anything is downloaded.
int runRestoreCommand(const std::string& name, const std::string& dir,
                      const std::optional<std::string>& identity = std::nullopt,
                      const std::vector<std::string>& paths = {});
// --contents[=NAME]: the backup's entries on standard output, one per line
// (contentsLine); log lines go to the day's file only. An encrypted backup
// needs its identity, as for --restore.
int runContentsCommand(const std::string& name,
                       const std::optional<std::string>& identity = std::nullopt);

}  // namespace ostrel
