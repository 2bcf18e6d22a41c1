#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The conventions every console screen shares.

// Writes `text` and one line feed to standard output.
void printLine(std::string_view text);

// A rule: `width` copies of `c` on a line of their own.
void printRule(char c, int width);

// Clears the terminal, then prints the title and a rule of `ruleWidth` `c`.
void showScreenTitle(std::string_view title, char c = '-', int ruleWidth = 30);

// A yes/no answer: yes only when the trimmed answer in lower case is exactly
// "y" or "yes"; everything else, the empty answer included, is no.
bool isYes(std::string_view answer);

// Logs "无效选项，请重新选择" at level warn and waits for Enter.
void rejectOption();

}  // namespace ostrel
