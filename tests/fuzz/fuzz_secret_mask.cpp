// The configuration view's secret mask: however the fuzzer writes the
// secret_key line (the key's spelling, the "=", the value's form, text
// around it), nothing of the secret but the last four characters a mask
// shows may stand in the masked text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "logview/secret_mask.h"

namespace {

// Letters that appear nowhere else: the fuzzer's own text is lowered, and no
// key spelling below holds one of them.
constexpr std::string_view kSecret = "QZXJVWQZXJVWJX";

const std::vector<std::string> kKeys = {
    "secret_key",
    "SECRET_KEY",
    "Secret_Key",
    "\"secret_key\"",
    "'secret_key'",
    "\"secret\\u005fkey\"",
    "\"\\u0073ecret_key\"",
    "\"SECRET\\u005FKEY\"",
    "cos.secret_key",
    "cos . \"secret_key\"",
    "\"cos\".'secret_key'",
    "\"secret\\U0000005fkey\"",
    "\"secret\\x5fkey\"",
    "\"secret\\qkey\"",
    "cos = { a = 1, secret_key",
    "cos = { \"secret\\u005fkey\"",
    "  \tsecret_key",
    "\"secret_key",
};

const std::vector<std::string> kSeparators = {" = ", "=", "\t=\t", "  =  ", " "};

// The value's forms; "%S" stands for the secret, "%J" for the fuzzer's text.
const std::vector<std::string> kValues = {
    "%S",
    "\"%S\"",
    "'%S'",
    "\"\"\"%S\"\"\"",
    "'''%S'''",
    "\"%S",
    "\"\"\"\n%S\n\"\"\"",
    "\"%S\" %J",
    "%J %S",
    "\"\\u0051ZXJVWQZXJVWJX\"",
    "\"\"\"\n%S",
    "'%S",
    "\"%S\\\"%J\"",
    "%S\"",
    "[ \"%S\" ]",
    "{ x = \"%S\" }",
    "'''\n%J\n%S\n'''",
    "\"%S\" # %J",
};

// The fuzzer's text with its upper-case letters lowered; `oneLine` (the
// text inside the value) also turns line breaks into blanks and quotes into
// "_", so that it cannot end the value's string early.
std::string tame(std::string_view raw, bool oneLine) {
  std::string out(raw);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (oneLine && (c == '\n' || c == '\r')) c = ' ';
    if (oneLine && (c == '"' || c == '\'')) c = '_';
  }
  return out;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string& key = kKeys[data[0] % kKeys.size()];
  const std::string& separator = kSeparators[data[1] % kSeparators.size()];
  const std::string& valueForm = kValues[data[2] % kValues.size()];
  const bool loaded = (data[3] & 1) != 0;
  // Without "=", the line is the secret's only when the key can be read and
  // the secret follows it (text there could continue the key instead).
  const bool unreadableKey = key == "\"secret\\qkey\"" || key == "\"secret_key";
  if (separator.find('=') == std::string::npos && (unreadableKey || valueForm.starts_with("%J"))) {
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  // The rest: text before the line, text inside the value, text after it,
  // split at NUL bytes.
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const size_t nul = rest.find('\0');
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  parts[2] = rest;
  // The text before holds no quotes either: a string it opened could take the
  // secret_key line in as its content.
  std::string before = tame(parts[0], false);
  for (char& c : before) {
    if (c == '"' || c == '\'') c = '_';
  }
  const std::string junk = tame(parts[1], true);
  const std::string after = tame(parts[2], false);

  std::string value = replaceAll(replaceAll(valueForm, "%S", kSecret), "%J", junk);
  std::string line = key + separator + value;
  if (key.find('{') != std::string::npos) line += " }";
  const std::string text = before + "\n" + line + "\n" + after;

  const std::string shown =
      ostrel::maskSecretKeyInConfigText(text, loaded ? std::string(kSecret) : std::string());
  for (size_t i = 0; i + 5 <= kSecret.size(); ++i) {
    ostrel::fuzz::check(shown.find(kSecret.substr(i, 5)) == std::string::npos,
                        "a piece of the secret survives", shown);
  }
  return 0;
}
