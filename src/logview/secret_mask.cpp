#include "logview/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "util/utf8.h"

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

bool isBareKeyByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// One part of a key at text[i] (bare, "basic" with its escapes or
// 'literal'), decoded into `name`; where it ends, or nothing when the part
// cannot be read for certain (an unknown escape, a missing closing quote, a
// character no key may hold).
std::optional<size_t> keyPartAt(std::string_view text, size_t i, size_t lineEnd,
                                std::string& name) {
  name.clear();
  if (i >= lineEnd) return std::nullopt;
  if (text[i] == '\'') {
    const size_t close = text.find('\'', i + 1);
    if (close == std::string_view::npos || close >= lineEnd) return std::nullopt;
    name.assign(text.substr(i + 1, close - i - 1));
    return close + 1;
  }
  if (text[i] == '"') {
    size_t k = i + 1;
    while (k < lineEnd && text[k] != '"') {
      if (text[k] != '\\') {
        name += text[k++];
        continue;
      }
      if (k + 1 >= lineEnd) return std::nullopt;
      const char e = text[k + 1];
      k += 2;
      switch (e) {
        case 'b':
          name += '\b';
          continue;
        case 't':
          name += '\t';
          continue;
        case 'n':
          name += '\n';
          continue;
        case 'f':
          name += '\f';
          continue;
        case 'r':
          name += '\r';
          continue;
        case 'e':
          name += '\x1b';
          continue;
        case '"':
          name += '"';
          continue;
        case '\\':
          name += '\\';
          continue;
        default:
          break;
      }
      const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
      if (digits == 0 || k + digits > lineEnd) return std::nullopt;
      char32_t cp = 0;
      for (size_t d = 0; d < digits; ++d) {
        const int v =
            std::isxdigit(static_cast<unsigned char>(text[k + d]))
                ? (std::isdigit(static_cast<unsigned char>(text[k + d]))
                       ? text[k + d] - '0'
                       : (std::tolower(static_cast<unsigned char>(text[k + d])) - 'a' + 10))
                : -1;
        if (v < 0) return std::nullopt;
        cp = (cp << 4) | static_cast<char32_t>(v);
      }
      if (cp > 0x10FFFF) return std::nullopt;
      appendUtf8(name, cp);
      k += digits;
    }
    if (k >= lineEnd) return std::nullopt;
    return k + 1;
  }
  size_t k = i;
  while (k < lineEnd && isBareKeyByte(text[k])) ++k;
  if (k == i) return std::nullopt;
  name.assign(text.substr(i, k - i));
  return k;
}

// A whole key at text[i], dotted or not, with the blanks after it.
struct KeyAt {
  bool readable = false;  // every part could be read for certain
  bool secret = false;    // its last part is secret_key, in any case
  size_t end = 0;         // after the key and the blanks that follow it
};

KeyAt keyAt(std::string_view text, size_t i, size_t lineEnd) {
  KeyAt key;
  std::string part;
  for (;;) {
    auto after = keyPartAt(text, i, lineEnd, part);
    if (!after) return key;
    i = *after;
    while (i < lineEnd && isBlank(text[i])) ++i;
    if (i < lineEnd && text[i] == '.') {
      ++i;
      while (i < lineEnd && isBlank(text[i])) ++i;
      continue;
    }
    key.readable = true;
    key.secret = equalsIgnoringCase(part, kKeyName);
    key.end = i;
    return key;
  }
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

// Whether something other than blanks, a comment, or (inside an inline
// table) its "," or "}" follows a value on its line: then the value is not what it
// seems (a quote inside the secret, say).
bool followedByText(std::string_view text, size_t after, bool inInlineTable) {
  size_t i = after;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  if (inInlineTable && (c == ',' || c == '}')) return false;
  return c != '\n' && c != '\r' && c != '#';
}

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
  // Masks from `from` to `to` (a line's end): the text before it is copied
  // as it is. A multi-line string opened in the hidden part is hidden to its
  // end, or to the end of the text when it is not closed. Returns where the
  // hidden part ends.
  const auto maskRest = [&](size_t from, size_t to) {
    out.append(text.substr(copied, from - copied));
    out += kStars;
    copied = to;
    for (const std::string_view triple : {std::string_view("\"\"\""), std::string_view("'''")}) {
      const size_t open = text.substr(0, to).find(triple, from);
      if (open == std::string_view::npos) continue;
      const size_t close = text.find(triple, open + 3);
      copied = close == std::string_view::npos ? text.size()
                                               : std::min(text.find('\n', close + 3), text.size());
      copied = std::max(copied, to);
    }
    return copied;
  };
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
    // Where keys may start: the line's first character that is not blank,
    // and after each "{" or "," outside a quoted text (an inline table).
    size_t i = lineStart;
    while (i < lineEnd && isBlank(text[i])) ++i;
    bool keyMayStart = i < lineEnd && text[i] != '#' && text[i] != '[';
    bool inInlineTable = false;
    char inQuote = 0;
    while (i < lineEnd) {
      if (!keyMayStart) {
        const char c = text[i];
        if (inQuote != 0) {
          if (inQuote == '"' && c == '\\') {
            i += 2;
            continue;
          }
          if (c == inQuote) inQuote = 0;
        } else if (c == '"' || c == '\'') {
          inQuote = c;
        } else if (c == '#') {
          break;
        } else if (c == '{' || c == ',') {
          keyMayStart = true;
          inInlineTable = true;
        }
        ++i;
        continue;
      }
      keyMayStart = false;
      while (i < lineEnd && isBlank(text[i])) ++i;
      if (i >= lineEnd) break;
      const KeyAt key = keyAt(text, i, lineEnd);
      const bool assigned = key.readable && key.end < lineEnd && text[key.end] == '=';
      if (!key.secret && !assigned) {
        // No key that can be read for certain, followed by its "=": it may
        // be secret_key, so whatever follows the "=" is hidden.
        const size_t eq = text.find('=', i);
        if (eq != std::string_view::npos && eq < lineEnd) {
          size_t v = eq + 1;
          while (v < lineEnd && isBlank(text[v])) ++v;
          lineEnd = maskRest(v, lineEnd);
          break;
        }
        continue;
      }
      if (!key.secret) {
        i = key.end;
        continue;
      }
      size_t v = key.end;
      if (v < lineEnd && text[v] == '=') {
        ++v;
        while (v < lineEnd && isBlank(text[v])) ++v;
        if (v < lineEnd && (text[v] == '"' || text[v] == '\'')) {
          auto span = stringValueAt(text, v);
          if (span && !followedByText(text, span->after, inInlineTable)) {
            MaskedValue masked = maskValue(text, *span);
            out.append(text.substr(copied, span->begin - copied));
            out += masked.value;
            out.append(text.substr(span->end, span->after - span->end));
            out += masked.padding;
            copied = span->after;
            i = span->after;
            // A multi-line value ends on a later line: go on from there.
            if (i > lineEnd) lineEnd = std::min(text.find('\n', i), text.size());
            continue;
          }
          if (span) {  // text after the closing quote: hidden with the value
            lineEnd = maskRest(v, std::min(text.find('\n', span->after), text.size()));
            break;
          }
          // An unclosed multi-line string runs to the end of the file.
          if (text.substr(v, 3) == std::string(3, text[v])) {
            maskRest(v, text.size());
            lineEnd = text.size();
            break;
          }
        }
      }
      // Not a string value, or a malformed one: hidden to the end of the line.
      if (v < lineEnd) lineEnd = maskRest(v, lineEnd);
      break;
    }
    lineStart = lineEnd + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));

  // However else the file writes the key (another table, a value elsewhere),
  // its value must not show anywhere.
  if (!secretKey.empty()) replaceWords(out, secretKey, maskSecret(secretKey));
  return out;
}

}  // namespace ostrel
