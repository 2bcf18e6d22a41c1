#include "logview/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "util/toml_lexer.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

constexpr std::string_view kStars = "********";

// The settings the view hides: by the last part of the key (in any letter
// case), and how a well-formed string value shows.
struct SecretSetting {
  std::string_view key;
  std::string (*show)(std::string_view value);
};
const SecretSetting kSecretSettings[] = {{"secret_key", maskSecret}, {"webhook", maskUrlPath}};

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

size_t countChars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += isUtf8Continuation(c) ? 0 : 1;
  return n;
}

size_t lineEnd(std::string_view text, size_t pos) { return std::min(text.find('\n', pos), text.size()); }

// Text from `begin` to `end` shown as `with`.
struct Edit {
  size_t begin, end;
  std::string with;
};

// Hides from `from` to the end of its line, and on to the end of the line
// where a string that opens before then closes (the end of the text when it
// does not). Three quotes in the hidden part count as such a string however
// the line was read (one of them closing a key, say).
Edit hideLine(std::string_view text, const std::vector<TomlToken>& tokens, size_t from) {
  size_t end = lineEnd(text, from);
  for (const TomlToken& t : tokens) {
    if (t.begin >= end) break;
    if (t.end > end) end = lineEnd(text, t.end);
  }
  for (const std::string_view quotes : {std::string_view("\"\"\""), std::string_view("'''")}) {
    const size_t open = text.substr(0, end).find(quotes, from);
    if (open == std::string_view::npos) continue;
    const size_t close = text.find(quotes, open + 3);
    end = std::max(end, close == std::string_view::npos ? text.size() : lineEnd(text, close + 3));
  }
  return {from, end, std::string(kStars)};
}

// The well-formed string value shown as `show` makes it, with spaces that
// keep a comment after it in its column (a mask is shorter than most values).
Edit maskString(std::string_view text, const TomlToken& value, const TomlToken* after,
                const SecretSetting& secret) {
  const std::string_view content = tomlStringContent(text, value);
  const size_t begin = static_cast<size_t>(content.data() - text.data());
  Edit edit{begin, value.end, content.empty() ? std::string() : secret.show(content)};
  const size_t shown = countChars(edit.with), written = countChars(content);
  edit.with.append(text.substr(begin + content.size(), value.end - begin - content.size()));
  if (after != nullptr && after->kind == TomlTokenKind::Comment &&
      content.find('\n') == std::string_view::npos && shown < written) {
    edit.with.append(written - shown, ' ');
  }
  return edit;
}

// tokens[k] when it stands on the line of text[from] (no break between).
const TomlToken* onLine(std::string_view text, const std::vector<TomlToken>& tokens, size_t k,
                        size_t from) {
  if (k >= tokens.size() || text.substr(from, tokens[k].begin - from).contains('\n')) {
    return nullptr;
  }
  return &tokens[k];
}

// A statement's key, ending at the part tokens[k]: where it starts, whether
// every part can be read for certain, the secret setting its last part names.
struct Key {
  size_t begin = 0;
  bool readable = true;
  const SecretSetting* secret = nullptr;
};

std::optional<Key> statementKeyAt(std::string_view text, const std::vector<TomlToken>& tokens,
                                  size_t k) {
  const int line = tokens[k].line;
  const auto is = [&](size_t i, TomlTokenKind kind) {
    return i < tokens.size() && tokens[i].kind == kind && tokens[i].line == line;
  };
  if (!is(k, TomlTokenKind::Key) || is(k + 1, TomlTokenKind::Dot)) return std::nullopt;
  const std::optional<std::string> last = tomlKeyName(text, tokens[k]);
  Key key{tokens[k].begin, last.has_value()};
  for (const SecretSetting& setting : kSecretSettings) {
    if (last && equalsIgnoringCase(*last, setting.key)) key.secret = &setting;
  }
  for (; k >= 2 && is(k - 1, TomlTokenKind::Dot) && is(k - 2, TomlTokenKind::Key); k -= 2) {
    key.begin = tokens[k - 2].begin;
    key.readable = key.readable && tomlKeyName(text, tokens[k - 2]).has_value();
  }
  if (k >= 1 && is(k - 1, TomlTokenKind::HeaderOpen)) return std::nullopt;  // a table's name
  return key;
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

std::string maskUrlPath(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(kStars);
  const size_t end = std::min(url.find_first_of("/?#", scheme + 3), url.size());
  const std::string_view origin = url.substr(0, end);
  if (origin.find('@') != std::string_view::npos) return std::string(kStars);  // a password
  if (url.substr(end).empty() || url.substr(end) == "/") return std::string(url);
  return std::string(origin) + "/" + std::string(kStars);
}

std::string maskSecretKeyInConfigText(std::string_view text, std::string_view secretKey,
                                      std::string_view webhook) {
  const std::vector<TomlToken> tokens = lexToml(text, TomlLines::StartStatements);
  std::string out;
  size_t shown = 0;  // text before it is in `out`
  const auto apply = [&](const Edit& edit) {
    out.append(text.substr(shown, edit.begin - shown));
    out += edit.with;
    shown = edit.end;
  };
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::optional<Key> key = statementKeyAt(text, tokens, k);
    if (!key || tokens[k].begin < shown) continue;
    const TomlToken* next = onLine(text, tokens, k + 1, tokens[k].end);
    const TomlToken* value = next ? onLine(text, tokens, k + 2, next->end) : nullptr;
    if (next && next->kind == TomlTokenKind::Equals) {
      // A value hidden whole unless it is one well-formed string.
      if (value == nullptr || (key->readable && !key->secret)) continue;
      const TomlToken* after = onLine(text, tokens, k + 3, value->end);
      const bool wellFormed =
          key->readable && value->kind == TomlTokenKind::String && value->closed &&
          (after == nullptr || after->kind == TomlTokenKind::Comma ||
           after->kind == TomlTokenKind::Close || after->kind == TomlTokenKind::Comment);
      apply(wellFormed ? maskString(text, *value, after, *key->secret)
                       : hideLine(text, tokens, value->begin));
    } else if (key->secret && next != nullptr) {
      apply(hideLine(text, tokens, next->begin));  // secret_key with no "="
    } else if (!key->secret) {
      // No statement that can be read: hidden after the line's first "=".
      const size_t end = lineEnd(text, key->begin);
      const size_t equals = text.substr(0, end).find('=', key->begin);
      if (equals == std::string_view::npos) continue;
      const size_t from = text.substr(0, end).find_first_not_of(" \t", equals + 1);
      if (from != std::string_view::npos) {
        apply(hideLine(text, tokens, from));
      }
    }
  }
  out.append(text.substr(shown));
  // However else the file writes the key (another table, a value elsewhere),
  // its value must not show anywhere.
  if (!secretKey.empty()) replaceWords(out, secretKey, maskSecret(secretKey));
  if (!webhook.empty()) replaceWords(out, webhook, maskUrlPath(webhook));
  return out;
}

}  // namespace ostrel
