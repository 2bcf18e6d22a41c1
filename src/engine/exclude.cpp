#include "engine/exclude.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

enum class Wild {
  Match,
  NoMatch,
  // No later start of the text can match either: stop trying.
  AbortAll,
  // A "*" met a "/" it may not cross: only an enclosing "**" can go on.
  AbortToStarStar,
};

// The named POSIX class `name` ("alpha", ...) holds `c`; nothing for an
// unknown name.
std::optional<bool> inClass(std::string_view name, unsigned char c) {
  using Test = bool (*)(int);
  static constexpr std::pair<std::string_view, Test> kClasses[] = {
      {"alnum", [](int x) { return std::isalnum(x) != 0; }},
      {"alpha", [](int x) { return std::isalpha(x) != 0; }},
      {"blank", [](int x) { return std::isblank(x) != 0; }},
      {"cntrl", [](int x) { return std::iscntrl(x) != 0; }},
      {"digit", [](int x) { return std::isdigit(x) != 0; }},
      {"graph", [](int x) { return std::isgraph(x) != 0; }},
      {"lower", [](int x) { return std::islower(x) != 0; }},
      {"print", [](int x) { return std::isprint(x) != 0; }},
      {"punct", [](int x) { return std::ispunct(x) != 0; }},
      {"space", [](int x) { return std::isspace(x) != 0; }},
      {"upper", [](int x) { return std::isupper(x) != 0; }},
      {"xdigit", [](int x) { return std::isxdigit(x) != 0; }},
  };
  for (const auto& [n, test] : kClasses) {
    if (n == name) return c < 0x80 && test(c);
  }
  return std::nullopt;
}

// Matches the bracket expression that starts after the "[" at `p` against
// `c`; moves `p` onto its closing "]". AbortAll when the expression is not
// closed or names an unknown class.
Wild matchBracket(std::string_view pat, size_t& p, unsigned char c) {
  auto at = [&](size_t i) -> int { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
  int pc = at(++p);
  if (pc == '!') pc = '^';
  const bool negated = pc == '^';
  if (negated) pc = at(++p);
  int prev = 0;
  bool matched = false;
  do {
    if (pc == 0) return Wild::AbortAll;
    if (pc == '\\') {
      pc = at(++p);
      if (pc == 0) return Wild::AbortAll;
      if (c == pc) matched = true;
    } else if (pc == '-' && prev != 0 && at(p + 1) != 0 && at(p + 1) != ']') {
      pc = at(++p);
      if (pc == '\\') {
        pc = at(++p);
        if (pc == 0) return Wild::AbortAll;
      }
      if (c <= pc && c >= prev) matched = true;
      pc = 0;  // a range cannot start a range
    } else if (pc == '[' && at(p + 1) == ':') {
      const size_t start = p + 2;
      size_t end = start;
      while (at(end) != 0 && at(end) != ']') ++end;
      if (at(end) == 0) return Wild::AbortAll;
      if (end == start || pat[end - 1] != ':') {
        // No ":]": the "[" is an ordinary member.
        if (c == '[') matched = true;
      } else {
        auto holds = inClass(pat.substr(start, end - 1 - start), c);
        if (!holds) return Wild::AbortAll;
        if (*holds) matched = true;
        p = end;
        pc = 0;
      }
    } else if (c == pc) {
      matched = true;
    }
    prev = pc;
    pc = at(++p);
  } while (pc != ']');
  return matched != negated && c != '/' ? Wild::Match : Wild::NoMatch;
}

// `pat` against `text` from the given positions, with "*", "?" and sets
// never crossing a "/" and "**" between slashes crossing any number of
// directories.
Wild wild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  for (; p < pat.size(); ++p, ++t) {
    const char pc = pat[p];
    if (t == text.size() && pc != '*') return Wild::AbortAll;
    switch (pc) {
      case '\\':
        // A trailing backslash matches nothing.
        if (++p == pat.size() || text[t] != pat[p]) return Wild::NoMatch;
        break;
      case '?':
        if (text[t] == '/') return Wild::NoMatch;
        break;
      case '[':
        if (Wild w = matchBracket(pat, p, static_cast<unsigned char>(text[t])); w != Wild::Match)
          return w;
        break;
      case '*': {
        const size_t first = p;
        bool crossesSlash = false;
        if (p + 1 < pat.size() && pat[p + 1] == '*') {
          while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;
          const size_t after = p + 1;
          if ((first == 0 || pat[first - 1] == '/') &&
              (after == pat.size() || pat[after] == '/')) {
            // "**/" may stand for no directory at all.
            if (after < pat.size() && wild(pat, after + 1, text, t) == Wild::Match)
              return Wild::Match;
            crossesSlash = true;
          }
        }
        ++p;
        if (p == pat.size()) {
          if (!crossesSlash && text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!crossesSlash && pat[p] == '/') {
          // "*/": the name ends at the next slash.
          const size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::AbortAll;
          t = slash;
          break;
        }
        for (; t < text.size(); ++t) {
          const Wild w = wild(pat, p, text, t);
          if (w != Wild::NoMatch) {
            if (!crossesSlash || w != Wild::AbortToStarStar) return w;
          } else if (!crossesSlash && text[t] == '/') {
            return Wild::AbortToStarStar;
          }
        }
        return Wild::AbortAll;
      }
      default:
        if (text[t] != pc) return Wild::NoMatch;
    }
  }
  return t == text.size() ? Wild::Match : Wild::NoMatch;
}

// A pattern entry as written: trailing blanks dropped unless escaped.
std::string_view trimTrailingSpaces(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') {
    // An odd run of backslashes before the blank escapes it.
    size_t slashes = 0;
    while (slashes < end - 1 && s[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    --end;
  }
  return s.substr(0, end);
}

// The scan of a glob for what makes it unmatchable.
std::optional<std::string> globProblem(std::string_view glob) {
  if (glob.empty()) return "规则为空";
  for (size_t p = 0; p < glob.size(); ++p) {
    if (glob[p] == '\\') {
      if (p + 1 == glob.size()) return "末尾的 \\ 后没有字符";
      ++p;
    } else if (glob[p] == '[') {
      // Both a letter that is in the set and one that is not must give a
      // verdict; an unclosed set or an unknown class aborts on either.
      size_t q = p;
      if (matchBracket(glob, q, 'a') == Wild::AbortAll) {
        size_t open = glob.find("[:", p + 1);
        if (open != std::string_view::npos && glob.find(":]", open) != std::string_view::npos)
          return "未知的字符类";
        return "[ 没有对应的 ]";
      }
      p = q;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> patternProblem(std::string_view pattern) {
  std::string_view p = trimTrailingSpaces(pattern);
  if (p.empty() || p.front() == '#') return std::nullopt;
  if (p.front() == '!') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return globProblem(p);
}

ExcludeRules ExcludeRules::compile(const std::vector<std::string>& patterns) {
  ExcludeRules rules;
  for (const std::string& pattern : patterns) {
    if (auto problem = patternProblem(pattern)) {
      rules.problems_.push_back({pattern, std::move(*problem)});
      continue;
    }
    std::string_view p = trimTrailingSpaces(pattern);
    if (p.empty() || p.front() == '#') continue;
    Rule rule;
    if (p.front() == '!') {
      rule.negated = true;
      p.remove_prefix(1);
    }
    if (p.back() == '/') {
      rule.dirOnly = true;
      p.remove_suffix(1);
    }
    // A slash at the start or inside ties the pattern to the source root.
    rule.wholePath = p.find('/') != std::string_view::npos;
    if (p.front() == '/') p.remove_prefix(1);
    rule.glob = std::string(p);
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

bool ExcludeRules::excluded(std::string_view relPath, bool isDir) const {
  const size_t slash = relPath.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->dirOnly && !isDir) continue;
    if (wild(rule->glob, 0, rule->wholePath ? relPath : name, 0) == Wild::Match)
      return !rule->negated;
  }
  return false;
}

}  // namespace ostrel
