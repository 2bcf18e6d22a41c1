/*
 * Decides which archive entries a partial restore takes. compile() turns each user pattern into
 * its own rule set, selects() tests an entry and its parent directories against all of them, and
 * unmatched() afterwards names the patterns that never hit. The matched flags build up over the
 * calls, so unmatched() means something only once every entry was offered.
 */
#include "restore/path_selection.h"

#include "absl/strings/str_format.h"

namespace ostrel {

Result<PathSelection> PathSelection::compile(const std::vector<std::string>& patterns) {
  PathSelection selection;
  for (const std::string& given : patterns) {
    std::string_view p = given;
    while (p.starts_with("./")) p.remove_prefix(2);
    auto refuse = [&](std::string_view why) {
      return std::unexpected(Error(absl::StrFormat("恢复路径无效: %s (%s)", given, why)));
    };
    // Tested after the prefix is dropped, so "./" is refused as empty too.
    if (p.empty() || p == "/" || p == ".") return refuse("路径为空");
    if (p.front() == '!') return refuse("不能用 ! 开头");
    if (p.front() == '#') return refuse("不能用 # 开头");
    if (auto problem = patternProblem(p)) return refuse(*problem);
    // One rule set per pattern lets a hit be credited to that pattern; `given` keeps the user's
    // spelling for messages.
    selection.patterns_.push_back({given, ExcludeRules::compile({std::string(p)}), false});
  }
  return selection;
}

bool PathSelection::selects(std::string_view path, bool isDir) {
  bool chosen = false;
  // Does not stop at the first hit: a later pattern that also matches must be marked, or it would
  // be reported as unmatched.
  for (Pattern& pattern : patterns_) {
    // The directories above the entry first, then the entry itself.
    bool hit = false;
    // For "a/b/c" this tries "a" and "a/b" as directories, which is how a named directory brings
    // its subtree.
    for (size_t slash = path.find('/'); !hit && slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      hit = pattern.rules.excluded(path.substr(0, slash), true);
    }
    if (!hit) hit = pattern.rules.excluded(path, isDir);
    if (hit) pattern.matched = true;
    chosen = chosen || hit;
  }
  return chosen;
}

std::vector<std::string> PathSelection::unmatched() const {
  std::vector<std::string> out;
  for (const Pattern& pattern : patterns_) {
    if (!pattern.matched) out.push_back(pattern.given);
  }
  return out;
}

// "a*b" becomes "/a\*b". The leading slash also keeps a name that starts with "!" or "#"
// acceptable to compile().
std::string literalPattern(std::string_view path) {
  std::string out = "/";  // from the restored directory's top, not at any depth
  for (char c : path) {
    // A space is escaped because gitignore syntax drops unescaped ones at the end of a pattern.
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace ostrel
