#include "logview/log_search.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "absl/strings/str_format.h"
#include "logview/log_reader.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

// A UTF-8 character type of its own, made once, so that the folding does not
// hang on what the process's global locale happens to be.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
      locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (l != static_cast<locale_t>(0)) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}


char32_t lowerCodePoint(char32_t cp) {
  locale_t loc = utf8Locale();
  wint_t lower = loc != static_cast<locale_t>(0) ? ::towlower_l(static_cast<wint_t>(cp), loc)
                                                 : ::towlower(static_cast<wint_t>(cp));
  return static_cast<char32_t>(lower);
}

// The lower case of every character of the Basic Multilingual Plane, looked
// up once: a search folds every line of a file that may be gigabytes long.
struct FoldTables {
  std::vector<char32_t> bmp;
  // Lead bytes of two- and three-byte sequences none of whose characters
  // has a different lower case (Chinese, Japanese, Hebrew, Arabic, ...): such
  // a sequence is copied without decoding it.
  std::array<bool, 256> caselessLead{};
};

const FoldTables& foldTables() {
  static const FoldTables tables = [] {
    FoldTables t;
    t.bmp.resize(0x10000);
    for (char32_t cp = 0; cp < 0x10000; ++cp) t.bmp[cp] = lowerCodePoint(cp);
    const auto unchanged = [&](char32_t first, char32_t count) {
      for (char32_t cp = first; cp < first + count; ++cp) {
        if (t.bmp[cp] != cp) return false;
      }
      return true;
    };
    for (unsigned lead = 0xC0; lead <= 0xDF; ++lead) {
      t.caselessLead[lead] = unchanged((lead & 0x1F) << 6, 64);
    }
    for (unsigned lead = 0xE0; lead <= 0xEF; ++lead) {
      t.caselessLead[lead] = unchanged((lead & 0x0F) << 12, 4096);
    }
    return t;
  }();
  return tables;
}

// Eight ASCII bytes at once: each of 'A' to 'Z' gets its 0x20 bit.
uint64_t lowerAsciiWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t atLeastA = w + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = w + kOnes * (0x80 - 'Z' - 1);
  const uint64_t upper = (atLeastA ^ aboveZ) & (kOnes * 0x80);
  return w | (upper >> 2);
}

}  // namespace

namespace {

// Appends the lower case of `text` character by character.
void foldSlowly(std::string_view text, const FoldTables& tables, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char encoded[4];
    const char32_t lower = cp < 0x10000 ? tables.bmp[cp] : lowerCodePoint(cp);
    out.append(encoded, encodeUtf8(lower, encoded));
    i += len;
  }
}

}  // namespace

void toLowerText(std::string_view text, std::string& out) {
  const FoldTables& tables = foldTables();
  // Most characters are their own lower case: copy the text and change in
  // place what needs it, as long as no character changes its length.
  out.assign(text);
  char* const d = out.data();
  const size_t n = out.size();
  size_t i = 0;
  while (i < n) {
    // Most of a log is ASCII: eight bytes at a time while it lasts.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, d + i, 8);
      if (w & 0x8080808080808080ull) break;
      const uint64_t lower = lowerAsciiWord(w);
      if (lower != w) std::memcpy(d + i, &lower, 8);
      i += 8;
    }
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(d[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') d[i] = static_cast<char>(c + ('a' - 'A'));
      ++i;
      continue;
    }
    // Whether or not such bytes are well-formed, they stay as they are;
    // continuation bytes are never ASCII, so nothing that needs folding is
    // passed over.
    if (tables.caselessLead[c]) {
      size_t at = i;
      // A run of such characters (a Chinese message) in one go.
      for (;;) {
        const unsigned char lead = static_cast<unsigned char>(d[at]);
        if (!tables.caselessLead[lead]) break;
        const size_t len = lead < 0xE0 ? 2 : 3;
        if (n - at < len || !isUtf8Continuation(d[at + 1]) ||
            (len == 3 && !isUtf8Continuation(d[at + 2]))) {
          break;
        }
        at += len;
        if (at == n) break;
      }
      if (at != i) {
        i = at;
        continue;
      }
    }
    char32_t cp;
    const size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {  // not UTF-8: the byte as it is
      ++i;
      continue;
    }
    const char32_t lower = cp < 0x10000 ? tables.bmp[cp] : lowerCodePoint(cp);
    if (lower != cp) {
      char encoded[4];
      const size_t newLen = static_cast<size_t>(encodeUtf8(lower, encoded) - encoded);
      if (newLen != len) {  // rare (İ, Ⱥ): the rest goes character by character
        out.resize(i);
        foldSlowly(text.substr(i), tables, out);
        return;
      }
      std::memcpy(d + i, encoded, len);
    }
    i += len;
  }
}

std::string extractTimestamp(std::string_view line) {
  if (!line.starts_with('[')) return "";
  size_t end = line.find(']');
  if (end == std::string_view::npos || end == 0 || line.size() <= end + 2) return "";
  return std::string(line.substr(1, end - 1));
}

LogMatch makeLogMatch(std::string_view line, int64_t lineNumber) {
  LogMatch m;
  m.Time = extractTimestamp(line);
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
    if (folded.find(needle) == std::string::npos) continue;
    result.hits.push_back(makeLogMatch(*line, reader->lineNumber()));
    if (result.hits.size() >= kMaxHitsPerFile) break;
  }
  result.error = reader->error();
  return result;
}

}  // namespace ostrel
