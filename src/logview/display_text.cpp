/*
 * Copies text in alternating steps: a whole run of printable ASCII and tabs, then the one byte or
 * sequence that ended the run, which is escaped, replaced or kept.
 */
#include "logview/display_text.h"

#include <cstdint>

#include "util/utf8.h"

namespace ostrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Two digits are enough because the callers pass at most 0x9F; 0x1B gives "\x1b".
void appendHexEscape(unsigned code, std::string& out) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}


}  // namespace

void appendDisplaySafe(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII in one piece: most of a log line.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F) {
        if (c != '\t') break;
      }
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // a control character (the tab was taken above)
      appendHexEscape(c, out);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      out += kReplacement;
      // Only one byte is skipped, so decoding resumes at the very next one and each bad byte gets
      // its own U+FFFD.
      ++i;
      continue;
    }
    // U+009B, stored as the bytes C2 9B, comes out as "\x9b".
    if (cp <= 0x9F) {
      appendHexEscape(static_cast<unsigned>(cp), out);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

std::string displaySafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendDisplaySafe(text, out);
  return out;
}

}  // namespace ostrel
