#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostrel {

// The search keeps at most this many hits per file.
inline constexpr size_t kMaxHitsPerFile = 50;
// A hit's line is cut to this many bytes (and "..." appended).
inline constexpr size_t kMaxHitContentBytes = 200;

// One search hit.
struct LogMatch {
  std::string Time;     // the line's time stamp, or "行<number>"
  std::string Content;  // the line, cut to 200 bytes + "..." when longer
};

// The lower-case form of UTF-8 text, character by character, for every
// script that has case (Latin, Greek, Cyrillic, Armenian, full-width Latin,
// ...); text without case (Chinese) and bytes that are not UTF-8 stay as
// they are. The mapping is the C library's towlower in its UTF-8 locale,
// which carries the Unicode simple case mappings, so it does not depend on
// the process's own locale. `out` is replaced.
void toLowerText(std::string_view text, std::string& out);

// The text between a leading "[" and the first "]" when at least two more
// bytes follow that "]"; otherwise the empty text.
std::string extractTimestamp(std::string_view line);

// The hit for line `lineNumber` (from 1).
LogMatch makeLogMatch(std::string_view line, int64_t lineNumber);

// The lines of `filename` that contain `keyword`, case-insensitively (no
// patterns), in file order; reading stops at the 50th hit. When the reading
// fails part-way the hits found so far come back with the error, which the
// caller reports instead of them.
struct SearchResult {
  std::vector<LogMatch> hits;
  std::optional<Error> error;
};
SearchResult searchInLogFile(const std::string& filename, std::string_view keyword);

}  // namespace ostrel
