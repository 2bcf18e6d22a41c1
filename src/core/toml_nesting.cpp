#include "core/toml_nesting.h"

#include <vector>

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

// A forgiving pass over TOML text that only follows how deep each key lands.
// It needs to agree with a TOML reader on valid text; on text that is not
// TOML it goes on with the next line, so that a deep header further down is
// still seen. Every step consumes input, and nothing recurses.
class NestingScanner {
 public:
  NestingScanner(std::string_view text, int maxDepth) : s_(text), max_(maxDepth) {}

  Status run() {
    while (i_ < s_.size()) {
      skipBlankLinesAndComments();
      if (i_ >= s_.size()) break;
      if (at('[')) {
        // [table] or [[array.of.tables]]
        ++i_;
        if (at('[')) ++i_;
        header_ = keyParts();
        OSTREL_TRY(check(header_));
      } else {
        const int parts = keyParts();
        if (parts > 0 && at('=')) {
          ++i_;
          OSTREL_TRY(check(header_ + parts));
          OSTREL_TRY(value(header_ + parts));
        }
      }
      skipRestOfLine();
    }
    return ok();
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  Status check(int depth) const {
    if (depth <= max_) return ok();
    return std::unexpected(Error(absl::StrFormat(
        "toml: line %d: keys and tables nested deeper than %d levels", line_, max_)));
  }

  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void skipBlankLinesAndComments() {
    for (;;) {
      skipBlanks();
      if (at('#')) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      }
      if (at('\r')) {
        ++i_;
      } else if (at('\n')) {
        ++i_;
        ++line_;
      } else {
        return;
      }
    }
  }

  void skipRestOfLine() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (at('"') || at('\'')) {
        skipString();
      } else {
        ++i_;
      }
    }
  }

  // Skips a basic or literal string, one-line or multi-line, from its
  // opening quote. An unterminated one-line string ends at the line break.
  void skipString() {
    const char quote = s_[i_];
    const bool basic = quote == '"';
    if (s_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (basic && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_[i_] == '\n') ++line_;
        if (s_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
          i_ += 3;
          // Up to two more quotes may belong to the content.
          while (at(quote)) ++i_;
          return;
        }
        ++i_;
      }
      i_ = s_.size();
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (basic && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == quote) return;
    }
    if (i_ > s_.size()) i_ = s_.size();
  }

  static bool endsBareKey(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '.' || c == '=' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '#' || c == ',' || c == '"' || c == '\'';
  }

  // Reads a dotted key and returns its number of parts (0 when there is no
  // key); stops after the blanks that follow it.
  int keyParts() {
    int parts = 0;
    for (;;) {
      skipBlanks();
      const size_t start = i_;
      if (at('"') || at('\'')) {
        skipString();
      } else {
        while (i_ < s_.size() && !endsBareKey(s_[i_])) ++i_;
      }
      if (i_ == start) return parts;
      ++parts;
      skipBlanks();
      if (!at('.')) return parts;
      ++i_;
    }
  }

  // Skips a number, boolean, date or time; false when there is none.
  bool skipScalar() {
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r') break;
      ++i_;
    }
    return i_ != start;
  }

  // Follows one value whose key lies at `depth`, through the arrays and
  // inline tables it opens.
  Status value(int depth) {
    struct Open {
      char close;  // ']' or '}'
      int depth;   // of what it holds
    };
    std::vector<Open> open;
    enum class Want { Value, Key, After } want = Want::Value;
    int cur = depth;
    for (;;) {
      const bool inArray = !open.empty() && open.back().close == ']';
      // Arrays may span lines and hold comments.
      if (inArray) {
        skipBlankLinesAndComments();
      } else {
        skipBlanks();
      }
      if (i_ >= s_.size()) return ok();
      switch (want) {
        case Want::Value:
          if (at('[') || at('{')) {
            const char close = at('[') ? ']' : '}';
            ++i_;
            OSTREL_TRY(check(cur + 1));
            open.push_back({close, cur + 1});
            cur += 1;
            want = close == ']' ? Want::Value : Want::Key;
          } else if (inArray && at(']')) {
            want = Want::After;  // an empty array, or a comma before the end
          } else if (at('"') || at('\'')) {
            skipString();
            want = Want::After;
          } else if (skipScalar()) {
            want = Want::After;
          } else {
            return ok();
          }
          break;
        case Want::Key: {
          if (at('}')) {
            want = Want::After;
            break;
          }
          const int parts = keyParts();
          if (parts == 0 || !at('=')) return ok();
          ++i_;
          cur = open.back().depth + parts;
          OSTREL_TRY(check(cur));
          want = Want::Value;
          break;
        }
        case Want::After:
          if (open.empty()) return ok();
          if (at(',')) {
            ++i_;
            cur = open.back().depth;
            want = open.back().close == ']' ? Want::Value : Want::Key;
          } else if (at(open.back().close)) {
            ++i_;
            open.pop_back();
          } else {
            return ok();
          }
          break;
      }
    }
  }

  std::string_view s_;
  int max_;
  size_t i_ = 0;
  int line_ = 1;
  int header_ = 0;  // parts of the last table header
};

}  // namespace

Status checkTomlNesting(std::string_view text, int maxDepth) {
  return NestingScanner(text, maxDepth).run();
}

Status checkTomlNonAsciiOutsideText(std::string_view s) {
  int line = 1;
  size_t i = 0;
  auto starts = [&](std::string_view what) { return s.substr(i, what.size()) == what; };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (starts("\"\"\"") || starts("'''")) {
      const std::string_view close = s.substr(i, 3);
      const bool basic = c == '"';
      for (i += 3; i < s.size() && !starts(close); ++i) {
        if (s[i] == '\n') ++line;
        if (basic && s[i] == '\\' && i + 1 < s.size()) {
          if (s[++i] == '\n') ++line;
        }
      }
      i += close.size();
      // Up to two more quotes belong to the content.
      while (i < s.size() && s[i] == c) ++i;
    } else if (c == '"' || c == '\'') {
      // A one-line string ends at its quote or, unterminated, at the line's end.
      for (++i; i < s.size() && s[i] != '\n'; ++i) {
        if (c == '"' && s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
          ++i;
        } else if (s[i] == c) {
          ++i;
          break;
        }
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return std::unexpected(Error(absl::StrFormat(
          "toml: line %d: a character outside ASCII may stand only in a string or a comment",
          line)));
    } else {
      ++i;
    }
  }
  return ok();
}

}  // namespace ostrel
