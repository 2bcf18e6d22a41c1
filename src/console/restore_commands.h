#pragma once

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
int runVerifyCommand(const std::string& name);
// --restore[=NAME] --to=DIR [--path=PATTERN...]: the same stream, extracted
// into DIR; with paths, only the entries they choose (a pattern that is
// refused is status 2).
int runRestoreCommand(const std::string& name, const std::string& dir,
                      const std::vector<std::string>& paths = {});
// --contents[=NAME]: the backup's entries on standard output, one per line
// (contentsLine); log lines go to the day's file only.
int runContentsCommand(const std::string& name);

}  // namespace ostrel
