#pragma once

#include <cstdint>
#include <functional>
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

// What a menu does after acting on an answer.
enum class MenuStep { Again, Leave };
// How a menu loop ended.
enum class MenuEnd { Left, InputEnded };

// The loop of every menu: `show` draws the screen, the answer to `prompt`
// goes to `act`, and so again until `act` says Leave. The one rule for ended
// input: once standard input has truly ended (inputEnded), whether at the
// prompt or inside an action, the loop leaves at once, without acting on
// the answer it could not read. A Ctrl-D at a terminal is only the empty
// answer, which `act` treats as the menu's rules say.
MenuEnd runMenuLoop(const std::function<void()>& show, std::string_view prompt,
                    const std::function<MenuStep(const std::string& answer)>& act);

}  // namespace ostrel
