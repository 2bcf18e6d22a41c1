/*
 * Splits TOML text into tokens with a state machine. Each step skips a blank, handles a line break
 * or a comment, or passes the byte to the handler for want_, the state that says what may come
 * next; the handler emits tokens and sets the next state. Open arrays and inline tables sit on the
 * open_ stack, from which keys and values take their depth. Text that fits no state goes to rest
 * until the line ends. The functions after the lexer read quotes, content and names back out of a
 * token, and need the same text that was lexed.
 */
#include "util/toml_lexer.h"

#include <cctype>

#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

// The cast matters: isalnum is undefined for the negative values that bytes above 0x7F can have as
// plain char.
bool isBareKeyByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// A blank does not end a scalar, since a date and its time may be parted by one. Blanks before a
// comma or comment therefore stay in the token.
bool endsScalar(char c) {
  return c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r';
}

class Lexer {
 public:
  Lexer(std::string_view text, TomlLines lines) : s_(text), lines_(lines) {}

  std::vector<TomlToken> run() {
    while (i_ < s_.size()) step();
    // The tokens are moved out, so a Lexer is good for one run.
    return std::move(tokens_);
  }

 private:
  // What may come next.
  enum class Want { Key, KeyNext, Value, After, Rest };
  struct Container {
    char close;  // ']' or '}'
    int depth;   // of what it holds
  };

  // Reads as NUL past the end, so that callers can look ahead without a bounds check.
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  bool inArray() const { return !open_.empty() && open_.back().close == ']'; }
  // The depth the parts of the key being read add to.
  int keyBase() const {
    // Keys in a container build on its depth, a header's own parts count from 0, and other keys
    // build on the last header. Under [a.b], the c of c = 1 lands at 2 + 1 = 3.
    if (!open_.empty()) return open_.back().depth;
    return inHeader_ ? 0 : header_;
  }

  // To be called once i_ has passed the token, as the end is taken from there. The caller notes
  // `begin` and `line` beforehand, because a multi-line string moves line_ on.
  void emit(TomlTokenKind kind, size_t begin, int line, int depth = 0, bool closed = true) {
    tokens_.push_back(TomlToken{kind, begin, i_, line, depth, closed});
    // After the first token of a line, a "[" can no longer open a table header.
    statementStart_ = false;
  }
  void emitBytes(TomlTokenKind kind, size_t n, int depth = 0) {
    const size_t begin = i_;
    i_ += n;
    emit(kind, begin, line_, depth);
  }

  void step() {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
    } else if (c == '\n') {
      ++i_;
      ++line_;
      // An array goes on over lines; anything else ends at the line's end.
      if (inArray() && want_ != Want::Rest && lines_ == TomlLines::FollowArrays) return;
      // An inline table left open is dropped here, together with any array around it. header_ is
      // kept, since keys on later lines still build on it.
      open_.clear();
      inHeader_ = false;
      parts_ = 0;
      want_ = Want::Key;
      statementStart_ = true;
    } else if (c == '#') {
      const size_t begin = i_;
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      emit(TomlTokenKind::Comment, begin, line_);
    } else {
      switch (want_) {
        case Want::Key:
          key(c);
          break;
        case Want::KeyNext:
          keyNext(c);
          break;
        case Want::Value:
          value(c);
          break;
        case Want::After:
          after(c);
          break;
        case Want::Rest:
          rest(c);
          break;
      }
    }
  }

  void key(char c) {
    if (c == '[' && statementStart_) {
      inHeader_ = true;
      header_ = 0;
      emitBytes(TomlTokenKind::HeaderOpen, at(i_ + 1) == '[' ? 2 : 1);
      return;
    }
    // parts_ is 0 only before a key's first part, so the brace in "a.}" is not taken as the end of
    // the table.
    if (c == '}' && parts_ == 0 && !open_.empty() && !inArray()) {
      closeContainer();  // "{}", or a comma before the end
      return;
    }
    const size_t begin = i_;
    const int line = line_;
    bool closed = true;
    if (c == '"' || c == '\'') {
      closed = skipString();
    } else {
      while (i_ < s_.size() && isBareKeyByte(s_[i_])) ++i_;
      if (i_ == begin) return rest(c);
    }
    ++parts_;
    if (inHeader_) header_ = parts_;
    emit(TomlTokenKind::Key, begin, line, keyBase() + parts_, closed);
    want_ = Want::KeyNext;
  }

  void keyNext(char c) {
    if (c == '.') {
      emitBytes(TomlTokenKind::Dot, 1);
      want_ = Want::Key;
    } else if (c == '=' && !inHeader_) {
      // Worked out before parts_ is reset. Under [a], b.c = {d = 1} gives the value depth 1 + 2 =
      // 3, the table's content 4 and d 5.
      valueDepth_ = keyBase() + parts_;
      parts_ = 0;
      emitBytes(TomlTokenKind::Equals, 1);
      want_ = Want::Value;
    } else if (c == ']' && inHeader_) {
      inHeader_ = false;
      parts_ = 0;
      emitBytes(TomlTokenKind::HeaderClose, at(i_ + 1) == ']' ? 2 : 1);
      want_ = Want::After;
    } else {
      rest(c);
    }
  }

  void value(char c) {
    if (c == '"' || c == '\'') {
      const size_t begin = i_;
      const int line = line_;
      const bool closed = skipString();
      emit(TomlTokenKind::String, begin, line, 0, closed);
      want_ = Want::After;
    } else if (c == '[' || c == '{') {
      const int depth = valueDepth_ + 1;
      emitBytes(TomlTokenKind::Open, 1, depth);
      open_.push_back({c == '[' ? ']' : '}', depth});
      valueDepth_ = depth;
      parts_ = 0;
      want_ = c == '[' ? Want::Value : Want::Key;
    } else if (c == ']' && inArray()) {
      closeContainer();  // "[]", or a comma before the end
    } else if (!endsScalar(c)) {
      const size_t begin = i_;
      while (i_ < s_.size() && !endsScalar(s_[i_])) ++i_;
      emit(TomlTokenKind::Scalar, begin, line_);
      want_ = Want::After;
    } else {
      rest(c);
    }
  }

  void after(char c) {
    if (c == ',' && !open_.empty()) {
      emitBytes(TomlTokenKind::Comma, 1);
      // A nested container has left its own depth in valueDepth_. Taking it from the stack again
      // gives both inner arrays of [[1], [2]] the same depth.
      valueDepth_ = open_.back().depth;
      parts_ = 0;
      want_ = inArray() ? Want::Value : Want::Key;
    } else if (!open_.empty() && c == open_.back().close) {
      closeContainer();
    } else {
      rest(c);
    }
  }

  // Callers have checked that the byte at i_ closes the innermost container, so the stack is not
  // empty here. The container was itself a value, hence After.
  void closeContainer() {
    emitBytes(TomlTokenKind::Close, 1);
    open_.pop_back();
    want_ = Want::After;
  }

  // Text that is not TOML here, to the line's end: strings and comments in
  // it still count as such.
  void rest(char c) {
    // Only a line break seen by step ends this state, even within an array; breaks inside a
    // multi-line string do not.
    want_ = Want::Rest;
    const size_t begin = i_;
    const int line = line_;
    if (c == '"' || c == '\'') {
      const bool closed = skipString();
      emit(TomlTokenKind::String, begin, line, 0, closed);
      return;
    }
    // The current byte is none of the stop bytes, as step and the branch above have dealt with
    // those. At least one byte is passed, so run cannot stall.
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '#' && s_[i_] != '"' && s_[i_] != '\'') {
      ++i_;
    }
    emit(TomlTokenKind::Other, begin, line);
  }

  // Skips a string from its opening quote; whether it is closed. A one-line
  // string ends at the line break, where it is unclosed (a backslash before
  // the break included); a multi-line one at the end of the text.
  bool skipString() {
    const char quote = s_[i_];
    const bool basic = quote == '"';
    const std::string_view triple = basic ? "\"\"\"" : "'''";
    if (s_.substr(i_, 3) == triple) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (basic && s_[i_] == '\\') {
          // The jump over the escaped pair would otherwise miss this line break in the count.
          if (at(i_ + 1) == '\n') ++line_;
          // A backslash as the last byte has no partner, so the jump is held to the end of the
          // text.
          i_ = std::min(i_ + 2, s_.size());
          continue;
        }
        if (s_.substr(i_, 3) == triple) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          for (int extra = 0; extra < 2 && at(i_) == quote; ++extra) ++i_;
          return true;
        }
        if (s_[i_] == '\n') ++line_;
        ++i_;
      }
      return false;
    }
    for (++i_; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
      // Skipping the escaped byte keeps \" from ending the string. An escaped line break is left
      // in place for the loop to stop at.
      if (basic && s_[i_] == '\\' && at(i_ + 1) != '\n' && i_ + 1 < s_.size()) {
        ++i_;
      } else if (s_[i_] == quote) {
        ++i_;
        return true;
      }
    }
    // i_ stays on the line break, so that step still counts the line and resets the state.
    return false;
  }

  std::string_view s_;
  TomlLines lines_;
  size_t i_ = 0;
  int line_ = 1;
  std::vector<TomlToken> tokens_;
  Want want_ = Want::Key;
  std::vector<Container> open_;
  bool statementStart_ = true;
  bool inHeader_ = false;
  int header_ = 0;      // parts of the last table header
  int parts_ = 0;       // parts of the key being read
  int valueDepth_ = 0;  // the depth of the value being read
};

// The escapes of a basic string undone; nothing at an unknown escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size();) {
    if (s[k] != '\\') {
      out += s[k++];
      continue;
    }
    const char e = k + 1 < s.size() ? s[k + 1] : '\0';
    k += 2;
    // The two strings run in parallel: "n" at position 2 of kFrom yields the line feed at position
    // 2 of kTo.
    constexpr std::string_view kFrom = "btnfre\"\\", kTo = "\b\t\n\f\r\x1b\"\\";
    if (const size_t simple = kFrom.find(e); e != '\0' && simple != std::string_view::npos) {
      out += kTo[simple];
      continue;
    }
    const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
    // After a backslash at the very end, k lies past the text; e is then NUL and digits 0, so this
    // returns before k is used.
    if (digits == 0 || k + digits > s.size()) return std::nullopt;
    char32_t cp = 0;
    for (size_t d = 0; d < digits; ++d) {
      const int v = hexDigitValue(s[k + d]);
      if (v < 0) return std::nullopt;
      cp = (cp << 4) | static_cast<char32_t>(v);
    }
    if (cp > 0x10FFFF) return std::nullopt;
    appendUtf8(out, cp);
    k += digits;
  }
  return out;
}

}  // namespace

std::vector<TomlToken> lexToml(std::string_view text, TomlLines lines) {
  return Lexer(text, lines).run();
}

bool isQuoted(std::string_view text, const TomlToken& token) {
  return token.end > token.begin && (text[token.begin] == '"' || text[token.begin] == '\'');
}

bool isBasicString(std::string_view text, const TomlToken& token) {
  return token.end > token.begin && text[token.begin] == '"';
}

bool isMultiLineString(std::string_view text, const TomlToken& token) {
  // The empty string "" is only two bytes long, so its quotes are counted singly.
  if (!isQuoted(text, token) || token.end - token.begin < 3) return false;
  return text.substr(token.begin, 3) == std::string(3, text[token.begin]);
}

std::string_view tomlStringContent(std::string_view text, const TomlToken& token) {
  const size_t quotes = isMultiLineString(text, token) ? 3 : 1;
  const size_t begin = token.begin + quotes;
  // An unclosed token has no closing quote to cut off.
  const size_t end = token.closed ? token.end - quotes : token.end;
  return text.substr(begin, begin <= end ? end - begin : 0);
}

std::optional<std::string> tomlKeyName(std::string_view text, const TomlToken& token) {
  if (!isQuoted(text, token)) return std::string(text.substr(token.begin, token.end - token.begin));
  if (!token.closed) return std::nullopt;
  const std::string_view content = tomlStringContent(text, token);
  // Literal strings know no escapes, so a backslash in one is part of the name.
  if (!isBasicString(text, token)) return std::string(content);
  return unescape(content);
}

}  // namespace ostrel
