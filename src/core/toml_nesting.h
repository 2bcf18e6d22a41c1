#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// How deep the configuration's keys and tables may nest. The program reads
// three levels (backup.schedule.hour); this leaves room for anything a
// person writes by hand.
inline constexpr int kMaxTomlNesting = 64;

// Refuses TOML text whose tables and keys nest deeper than `maxDepth`
// levels, before the TOML reader sees it: the reader descends recursively,
// and a file of a few kilobytes nested thousands of levels deep would
// exhaust the stack. Counted are the dotted parts of table headers and keys,
// and the inline tables and arrays a value opens. Text that is not TOML is
// left for the reader to report, except where it nests too deep. The error
// reads "toml: line N: ...".
Status checkTomlNesting(std::string_view text, int maxDepth = kMaxTomlNesting);

// The text as the TOML reader is given it: ASCII only, with the same
// meaning. The reader's test for Unicode blanks is undefined for some code
// points (among them "、" and "。", easily typed after a value with a Chinese
// input method, and most letters outside ASCII), and it applies that test in
// more places than outside strings: a character outside ASCII in a string
// becomes its \u escape (a literal string holding one is written as the
// basic string of the same value), in a comment a "?". Text with such a
// character anywhere else, where TOML allows none, is refused, and so is
// text that is not UTF-8. Line breaks stay where they are, so the reader's
// line numbers hold. The error reads "toml: line N: ...".
Result<std::string> asciiTomlText(std::string_view text);

// asciiTomlText's verdict alone.
Status checkTomlNonAsciiOutsideText(std::string_view text);

}  // namespace ostrel
