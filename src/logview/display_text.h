#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Text from a file made safe to write to a terminal: every control character
// but the tab (C0, DEL and the C1 range U+0080..U+009F) is written as "\xNN"
// with its code in two lower-case hex digits, so no escape sequence, carriage
// return or bell reaches the terminal; every byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD. Everything else stays as it is.
std::string displaySafe(std::string_view text);

// The same, appended to `out`.
void appendDisplaySafe(std::string_view text, std::string& out);

}  // namespace ostrel
