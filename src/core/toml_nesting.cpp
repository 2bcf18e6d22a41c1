/*
 * Walks the tokens of lexToml to refuse configuration text that nests too deep and to turn the
 * rest into an ASCII form of the same meaning. asciiTomlText copies ASCII stretches unchanged and
 * hands a token holding other characters to the append function for its kind, which writes to the
 * shared output string. The first failure ends the work with an error naming the line, so no
 * partly converted text is returned.
 */
#include "core/toml_nesting.h"

#include "absl/strings/str_format.h"
#include "util/toml_lexer.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

Error tomlError(int line, std::string_view what) {
  return Error(absl::StrFormat("toml: line %d: %s", line, what));
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Appends the character outside ASCII at s[i] as `escape` writes its code
// point; its length, or an error when the bytes there are not UTF-8.
template <class Escape>
Result<size_t> appendNonAscii(std::string& out, std::string_view s, size_t i, int line,
                              const Escape& escape) {
  char32_t cp;
  const size_t n = decodeUtf8(s, i, cp);
  if (n == 0) return std::unexpected(tomlError(line, "the text is not UTF-8"));
  out += escape(cp);
  return n;
}

std::string unicodeEscape(char32_t cp) {
  return cp <= 0xFFFF ? absl::StrFormat("\\u%04X", static_cast<uint32_t>(cp))
                      : absl::StrFormat("\\U%08X", static_cast<uint32_t>(cp));
}

// Appends s[i] when it is ASCII, else the character there as its escape;
// how many bytes it took.
Result<size_t> appendEscapingNonAscii(std::string& out, std::string_view s, size_t i, int line) {
  if (static_cast<unsigned char>(s[i]) >= 0x80) {
    return appendNonAscii(out, s, i, line, unicodeEscape);
  }
  out += s[i];
  return 1;
}

// A basic string with its characters outside ASCII as escapes. A backslash
// before one would make that escape part of another.
Status appendBasicString(std::string& out, std::string_view s, int line) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\n') ++line;
    if (c == '\\' && i + 1 < s.size()) {
      if (static_cast<unsigned char>(s[i + 1]) >= 0x80) {
        return std::unexpected(
            tomlError(line, "a backslash may not stand before a character outside ASCII"));
      }
      if (s[i + 1] == '\n') ++line;
      out.append(s.substr(i, 2));
      i += 2;
    } else {
      i += OSTREL_TRY(appendEscapingNonAscii(out, s, i, line));
    }
  }
  return ok();
}

// A literal string as the basic string of the same value.
Status appendLiteralAsBasic(std::string& out, std::string_view text, const TomlToken& t) {
  const std::string_view quotes = isMultiLineString(text, t) ? "\"\"\"" : "\"";
  out += quotes;
  int line = t.line;
  const std::string_view content = tomlStringContent(text, t);
  for (size_t i = 0; i < content.size();) {
    const char c = content[i];
    if (c == '\n') ++line;
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
      ++i;
    } else {
      i += OSTREL_TRY(appendEscapingNonAscii(out, content, i, line));
    }
  }
  // An unclosed string stays unclosed, which leaves that mistake for the TOML reader to report.
  if (t.closed) out += quotes;
  return ok();
}

Status appendComment(std::string& out, std::string_view s, int line) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    // One mark per character, not per byte: the three bytes of "。" give a single "?".
    const size_t n = OSTREL_TRY(appendNonAscii(out, s, i, line, [](char32_t) { return "?"; }));
    i += n;
  }
  return ok();
}

}  // namespace

Status checkTomlNesting(std::string_view text, int maxDepth) {
  for (const TomlToken& t : lexToml(text)) {
    if (t.depth > maxDepth) {
      return std::unexpected(tomlError(
          t.line, absl::StrFormat("keys and tables nested deeper than %d levels", maxDepth)));
    }
  }
  return ok();
}

Result<std::string> asciiTomlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const TomlToken& t : lexToml(text)) {
    const std::string_view written = text.substr(t.begin, t.end - t.begin);
    // An ASCII token is not copied here. Since `copied` stays behind it, it goes out with the next
    // stretch, or with the tail after the loop; wholly ASCII text is thus copied in one piece.
    if (isAscii(written)) continue;
    out.append(text.substr(copied, t.begin - copied));
    copied = t.end;
    const bool quoted = (t.kind == TomlTokenKind::String || t.kind == TomlTokenKind::Key) &&
                        isQuoted(text, t);
    if (quoted && isBasicString(text, t)) {
      OSTREL_TRY(appendBasicString(out, written, t.line));
    } else if (quoted) {
      OSTREL_TRY(appendLiteralAsBasic(out, text, t));
    } else if (t.kind == TomlTokenKind::Comment) {
      OSTREL_TRY(appendComment(out, written, t.line));
    } else {
      // A bare key ends up here too, so 名 = 1 is refused while "名" = 1 is converted.
      return std::unexpected(
          tomlError(t.line, "a character outside ASCII may stand only in a string or a comment"));
    }
  }
  out.append(text.substr(copied));
  return out;
}

Status checkTomlNonAsciiOutsideText(std::string_view text) {
  if (auto ascii = asciiTomlText(text); !ascii) return std::unexpected(ascii.error());
  return ok();
}

}  // namespace ostrel
