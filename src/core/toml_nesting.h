#pragma once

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

// Refuses TOML text with a byte outside ASCII anywhere but inside a string
// or a comment, the only places TOML allows one, before the TOML reader sees
// it: the reader's test for Unicode blanks is undefined for some code points
// (among them "、" and "。", easily typed after a value with a Chinese input
// method). Valid TOML always passes. The error reads "toml: line N: ...".
Status checkTomlNonAsciiOutsideText(std::string_view text);

}  // namespace ostrel
