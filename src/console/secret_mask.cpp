#include "console/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ostrel {
namespace {

constexpr std::string_view kKeyName = "secret_key";
constexpr std::string_view kStars = "********";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a key name may start: the start of a line, after blanks, after the
// "{" or "," of an inline table, after the "." of a dotted key.
bool keyMayStartAfter(std::string_view text, size_t pos) {
  if (pos == 0) return true;
  char c = text[pos - 1];
  return c == '\n' || isBlank(c) || c == '{' || c == ',' || c == '.';
}

// The span of a string value starting at `open` (its opening quote): the
// content's begin and end, and where the closing delimiter ends.
struct ValueSpan {
  size_t begin;
  size_t end;
  size_t after;
};

std::optional<ValueSpan> stringValueAt(std::string_view text, size_t open) {
  const char quote = text[open];
  const bool triple = text.substr(open, 3) == std::string(3, quote);
  const size_t begin = open + (triple ? 3 : 1);
  const std::string_view closing = triple ? text.substr(open, 3) : text.substr(open, 1);
  size_t i = begin;
  while (i < text.size()) {
    if (quote == '"' && text[i] == '\\') {
      i += 2;
      continue;
    }
    if (!triple && text[i] == '\n') return std::nullopt;
    if (text.substr(i, closing.size()) == closing) {
      size_t after = i + closing.size();
      // A multi-line string may end in up to two more quotes of its content.
      while (triple && after < text.size() && text[after] == quote && after - i < 5) {
        ++i;
        ++after;
      }
      return ValueSpan{begin, i, after};
    }
    ++i;
  }
  return std::nullopt;
}

// After "secret_key" (bare or quoted) at `pos`: blanks, "=", blanks, and a
// string value. Returns the value's span.
std::optional<ValueSpan> secretValueAfterKey(std::string_view text, size_t pos, size_t keyEnd) {
  size_t i = keyEnd;
  // The closing quote of a quoted key name must match the opening one.
  if (pos > 0 && (text[pos - 1] == '"' || text[pos - 1] == '\'')) {
    if (i >= text.size() || text[i] != text[pos - 1]) return std::nullopt;
    ++i;
  }
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  ++i;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
  return stringValueAt(text, i);
}

size_t countChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += isUtf8Continuation(c) ? 0 : 1;
  return n;
}

// The value masked, and the spaces that keep a comment after it in its
// column (the mask is shorter than most keys).
struct MaskedValue {
  std::string value;
  std::string padding;
};

MaskedValue maskValue(std::string_view text, const ValueSpan& span) {
  const std::string_view value = text.substr(span.begin, span.end - span.begin);
  MaskedValue out{value.empty() ? std::string() : maskSecret(value), ""};
  const size_t lineEnd = std::min(text.find('\n', span.after), text.size());
  const std::string_view rest = text.substr(span.after, lineEnd - span.after);
  const size_t firstNonBlank = rest.find_first_not_of(" \t");
  const bool commentFollows = firstNonBlank != std::string_view::npos && rest[firstNonBlank] == '#';
  const size_t before = countChars(value), after = countChars(out.value);
  if (commentFollows && value.find('\n') == std::string_view::npos && after < before) {
    out.padding.assign(before - after, ' ');
  }
  return out;
}

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Replaces every appearance of `what` that stands as a word of its own (not
// inside a longer run of letters, digits and "_", such as the template's
// "AKID_xxx..." identifier around its placeholder key).
void replaceWords(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    const size_t end = pos + what.size();
    const bool inside = (pos > 0 && isWordByte(text[pos - 1]) && isWordByte(what.front())) ||
                        (end < text.size() && isWordByte(text[end]) && isWordByte(what.back()));
    if (inside) {
      ++pos;
      continue;
    }
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

}  // namespace

std::string maskSecret(std::string_view secret) {
  const size_t chars = countChars(secret);
  if (chars <= 8) return std::string(kStars);
  // The last four characters, whole UTF-8 sequences.
  size_t start = secret.size();
  for (size_t kept = 0; kept < 4 && start > 0;) {
    --start;
    if (!isUtf8Continuation(secret[start])) ++kept;
  }
  return std::string(kStars) + std::string(secret.substr(start));
}

std::string maskSecretKeyInConfigText(std::string_view text, std::string_view secretKey) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t pos = 0; pos + kKeyName.size() <= text.size(); ++pos) {
    if (!equalsIgnoringCase(text.substr(pos, kKeyName.size()), kKeyName)) continue;
    const bool quotedName = pos > 0 && (text[pos - 1] == '"' || text[pos - 1] == '\'');
    if (!quotedName && !keyMayStartAfter(text, pos)) continue;
    auto span = secretValueAfterKey(text, pos, pos + kKeyName.size());
    if (!span) continue;
    MaskedValue masked = maskValue(text, *span);
    out.append(text.substr(copied, span->begin - copied));
    out += masked.value;
    out.append(text.substr(span->end, span->after - span->end));
    out += masked.padding;
    copied = span->after;
    pos = span->after - 1;
  }
  out.append(text.substr(copied));

  // However else the file writes the key (escapes, another table), its
  // value must not show anywhere.
  if (!secretKey.empty()) replaceWords(out, secretKey, maskSecret(secretKey));
  return out;
}

}  // namespace ostrel
