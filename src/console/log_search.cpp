/*
 * Searches one log file for a keyword, ignoring case, and turns the matching lines into hits for
 * display. The keyword is folded once; each line read is folded the same way and compared as
 * bytes. Folding decodes UTF-8 to code points, lowers them through a UTF-8 locale and encodes them
 * again, with a short cut for ASCII. The folded copy serves only the comparison, so a hit keeps
 * the line's own spelling.
 */
#include "console/log_search.h"

#include <locale.h>
#include <wctype.h>

#include "absl/strings/str_format.h"
#include "console/log_reader.h"

namespace ostrel {
namespace {

// A UTF-8 character type of its own, made once, so that the folding does not
// hang on what the process's global locale happens to be.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    // The first name the system knows wins; if it knows none, the null locale stays and
    // lowerCodePoint uses the global one.
    for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
      locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (l != static_cast<locale_t>(0)) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

// The code point of the well-formed UTF-8 sequence at text[i] and its
// length, or length 0 when the bytes there are not one.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 89 starts as 3 and becomes 3 << 6 | 9 = 0xC9.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are refused: C0 AF would give 0x2F, below
  // the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t lowerCodePoint(char32_t cp) {
  locale_t loc = utf8Locale();
  wint_t lower = loc != static_cast<locale_t>(0) ? ::towlower_l(static_cast<wint_t>(cp), loc)
                                                 : ::towlower(static_cast<wint_t>(cp));
  return static_cast<char32_t>(lower);
}

}  // namespace

// `text` must not point into `out`, which is cleared first.
void toLowerText(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // most of a log is ASCII: no decoding for it
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // A byte that starts no valid sequence is copied unchanged, and decoding resumes at the next
      // byte.
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    appendUtf8(lowerCodePoint(cp), out);
    i += len;
  }
}

std::string extractTimestamp(std::string_view line) {
  if (!line.starts_with('[')) return "";
  size_t end = line.find(']');
  // At least two bytes must follow the bracket: "[ab] x" yields "ab", but "[ab] " yields nothing.
  if (end == std::string_view::npos || end == 0 || line.size() <= end + 2) return "";
  return std::string(line.substr(1, end - 1));
}

LogMatch makeLogMatch(std::string_view line, int64_t lineNumber) {
  LogMatch m;
  m.Time = extractTimestamp(line);
  // Without a timestamp the hit is labelled by its line, such as "行12".
  if (m.Time.empty()) m.Time = absl::StrFormat("行%d", lineNumber);
  if (line.size() > kMaxHitContentBytes) {
    m.Content = std::string(line.substr(0, kMaxHitContentBytes)) + "...";
  } else {
    m.Content = std::string(line);
  }
  return m;
}

SearchResult searchInLogFile(const std::string& filename, std::string_view keyword) {
  SearchResult result;
  auto reader = LineReader::open(filename);
  if (!reader) {
    result.error = reader.error();
    return result;
  }
  std::string needle;
  toLowerText(keyword, needle);
  std::string folded;
  while (auto line = reader->next()) {
    toLowerText(*line, folded);
    // An empty needle would match every line; searchLogs refuses an empty keyword beforehand.
    if (folded.find(needle) == std::string::npos) continue;
    result.hits.push_back(makeLogMatch(*line, reader->lineNumber()));
    if (result.hits.size() >= kMaxHitsPerFile) break;
  }
  result.error = reader->error();
  return result;
}

}  // namespace ostrel
