#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// The columns a terminal gives `text`: East Asian wide and full-width
// characters (CJK, Hangul, full-width forms, the emoji shown as pictures)
// count two, combining marks, variation selectors and zero-width joiners
// none, everything else (ambiguous characters included) one. Bytes that are
// not well-formed UTF-8 count one each.
size_t displayColumns(std::string_view text);

// `text` cut to at most `columns` columns, never inside a character: when it
// is longer, as much as fits with "…" after it.
std::string cutToColumns(std::string_view text, size_t columns);

}  // namespace ostrel
