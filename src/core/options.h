#pragma once

#include <string>
#include <vector>

namespace ostrel {

struct Options {
  bool Init = false;
  bool Help = false;
  bool Version = false;
  bool Daemon = false;
  bool Status = false;
};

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
// An unknown option or unreadable value gives an error line and the usage
// listing (status 2); "-h" gives the listing alone (status 0).
ParseOutcome parseOptions(const std::string& programName, const std::vector<std::string>& args);

}  // namespace ostrel
