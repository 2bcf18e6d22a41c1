#pragma once

// The backup's exclude patterns, in the syntax of a .gitignore file, matched
// against an entry's path relative to the source: `*` and `?` within one
// name, `[...]` a set of characters, `**` across directories (as a leading
// "**/", an inner "/**/" or a trailing "/**"), a trailing `/` for
// directories only, a `/` at the start or inside for a path from the source
// root (otherwise the pattern matches a name at any depth), `!` to include
// again what an earlier pattern excluded, `\` to take the next character as
// it is; `#` starts a comment, and blank patterns are ignored. The last
// pattern that matches decides. A directory that is excluded is not entered,
// so nothing below it can be included again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// What is wrong with one pattern: it can never match as it is written.
struct PatternProblem {
  std::string pattern;
  std::string reason;
};

// The problem of one pattern, or nothing for a usable pattern, a comment or
// a blank one.
std::optional<std::string> patternProblem(std::string_view pattern);

class ExcludeRules {
 public:
  ExcludeRules() = default;

  // Comments and blanks are dropped; a malformed pattern matches nothing and
  // is listed in problems().
  static ExcludeRules compile(const std::vector<std::string>& patterns);

  // Whether the entry at `relPath` ("a/b/c", no leading or trailing "/") is
  // excluded, given that no directory above it is.
  bool excluded(std::string_view relPath, bool isDir) const;

  bool empty() const { return rules_.empty(); }
  const std::vector<PatternProblem>& problems() const { return problems_; }

 private:
  struct Rule {
    std::string glob;  // without its "!", leading "/" and trailing "/"
    bool negated = false;
    bool dirOnly = false;
    bool wholePath = false;  // matched against the whole path, not the name
  };
  std::vector<Rule> rules_;
  std::vector<PatternProblem> problems_;
};

}  // namespace ostrel
