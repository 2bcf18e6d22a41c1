#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/exclude.h"

namespace ostrel {

// Which entries a partial restore writes: those that one of the user's paths
// or patterns names, in the syntax of the exclude patterns (gitignore), and
// everything below a directory so named. "docs/report.txt" is that one file,
// "docs" the directory with its whole subtree, "*.psd" every such name at any
// depth. The directories above a chosen entry are the restore's to write.
class PathSelection {
 public:
  // Refuses an empty pattern, one that starts with "!" or "#" (they would
  // mean "not" and a comment) and one that can never match:
  // "恢复路径无效: %s (%s)". A leading "./" is dropped.
  static Result<PathSelection> compile(const std::vector<std::string>& patterns);

  // Whether the entry at `path` (as the archive's rules cleaned it: "a/b",
  // never "" here) of the given kind is chosen: it or a directory above it
  // matches a pattern. Notes every pattern that matched.
  bool selects(std::string_view path, bool isDir);

  // The patterns, as given, that have chosen nothing so far.
  std::vector<std::string> unmatched() const;

 private:
  struct Pattern {
    std::string given;
    ExcludeRules rules;  // just this pattern
    bool matched = false;
  };
  std::vector<Pattern> patterns_;
};

// A pattern that names exactly `path`, whatever characters it holds.
std::string literalPattern(std::string_view path);

}  // namespace ostrel
