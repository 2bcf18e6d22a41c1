#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct Options {
  bool Init = false;
  bool Help = false;
  bool Version = false;
  bool Daemon = false;
  // Getting a backup back. --verify and --restore name a backup, or take
  // kLatestBackup when given alone; --to names the directory of a restore.
  bool List = false;
  std::optional<std::string> Verify;
  std::optional<std::string> Restore;
  std::optional<std::string> To;
  // --identity=FILE|bucket: the identity that opens an encrypted backup.
  std::optional<std::string> Identity;
  // --keygen: makes the key pair of encrypted backups.
  bool Keygen = false;
  // --path (repeatable): a restore of only the entries these paths or
  // patterns name.
  std::vector<std::string> Paths;
  // --contents: the entries of a backup, one per line.
  std::optional<std::string> Contents;
  // --status: the records of the last runs as JSON.
  bool Status = false;
};

// What --identity names for the bucket's copy of the identity.
inline constexpr const char* kBucketIdentity = "bucket";

// What --verify and --restore mean when they name no backup.
inline constexpr const char* kLatestBackup = "latest";

// What the parser decided: go on with the options, or end the process with
// `exitStatus` after writing `errorText` to standard error.
struct ParseOutcome {
  Options options;
  bool exit = false;
  int exitStatus = 0;
  std::string errorText;
};

// Parses the arguments after the program name: one or two leading dashes,
// "name=value" for booleans, stopping at the first non-option or after "--".
// --verify, --restore and --contents take a value only after "="; --to and
// --path take one after "=" or as the next argument. An unknown option, an
// unreadable value or a combination that means nothing (--to or --path
// without --restore, --restore without --to, more than one of --list,
// --verify, --restore, --contents and --keygen, --identity without --verify,
// --restore or --contents) gives an error line
// and the usage listing (status 2); "-h" gives the listing alone (status 0).
ParseOutcome parseOptions(const std::string& programName, const std::vector<std::string>& args);

}  // namespace ostrel
