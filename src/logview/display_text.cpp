#include "logview/display_text.h"

#include <cstdint>

namespace ostrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendHexEscape(unsigned code, std::string& out) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// The length of the well-formed UTF-8 sequence of two or more bytes at
// text[i] and its code point, or 0 when the bytes there are not one.
size_t sequenceAt(std::string_view text, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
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
    const size_t len = sequenceAt(text, i, cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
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
