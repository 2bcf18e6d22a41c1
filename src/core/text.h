#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace ostrel {

// A byte count as size text: "9 B", "1.0 kB", "124 kB", "15 MB" (powers of
// 1000, one decimal below 10 units, exact halves to the even neighbour).
std::string formatSize(int64_t n);

// A duration as hours, minutes and seconds with the seconds' exact fraction:
// "72h3m0.5s", "1h0m0s", "1m30s", "500ms", "1.5µs", "0s".
std::string formatDurationText(absl::Duration d);

// The durations the program shows, in one family:
//   formatDurationText    above, the exact form of settings and pauses;
//   formatDurationShort   the remaining time of a progress line, rounded to
//                         whole seconds: "-" (none), "45s", "2m4s", "1h", "25h";
//   formatDurationChinese time left or late, whole units truncated toward
//                         zero: "45秒", "59分钟", "23小时59分钟", "1天1小时1分钟";
//                         seconds only below a minute, a negative duration as
//                         seconds ("-90秒");
//   formatDurationChineseSpaced  the same units spaced, from minutes up:
//                         "1 天 1 小时 30 分钟", "2 小时 0 分钟", "0 分钟".
std::string formatDurationShort(absl::Duration d);
std::string formatDurationChinese(absl::Duration d);
std::string formatDurationChineseSpaced(absl::Duration d);

// Reads duration text: an optional sign, then one or more numbers with an
// optional fraction, each followed by a unit (ns, us, µs, ms, s, m, h), as in
// "250ms", "1.5s", "1m30s"; the single text "0" is valid too. Returns nothing
// for malformed text or a value that overflows 64-bit nanoseconds.
std::optional<absl::Duration> parseDurationText(std::string_view text);

// The text with every control character written out, so that it stays on
// one line and cannot act on a terminal: "\r", "\n", "\t", other bytes
// below 0x20 and DEL as "\x1b" (two lower-case hex digits). Everything else,
// UTF-8 included, stays as it is.
std::string escapeControlChars(std::string_view text);

// A decimal integer with at most one leading sign ("07", "+7" and "-1"
// read; "7.5", "abc", "", blanks and out-of-range values do not).
std::optional<int64_t> parseDecimalInt(std::string_view text);

// Reads size text as formatSize writes it, with or without the blank: a
// number with an optional fraction and an optional unit B, kB, MB, GB, TB
// (powers of 1000; letter case not minded), as in "5MB", "800kB", "1.5 GB",
// "0". Returns nothing for malformed text, a sign, or a value over int64.
std::optional<int64_t> parseSizeText(std::string_view text);

}  // namespace ostrel
