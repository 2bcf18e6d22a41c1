#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One entry of a menu: the answer that picks it, the line that lists it
// ("  <key>. <label>"; none for an empty label) and what it does.
struct MenuEntry {
  std::string key;
  std::string label;
  // What the answer does before the menu is shown again; none: the answer
  // leaves the menu.
  std::function<void()> action;
  // Further answers that pick the entry; never listed.
  std::vector<std::string> aliases = {};
  // The menu is left once the action is done.
  bool leavesAfter = false;
};

// The entry an answer picks (its key or one of its aliases, exactly), or
// none.
const MenuEntry* findMenuEntry(std::span<const MenuEntry> entries, std::string_view answer);

// How a menu loop ended.
enum class MenuEnd { Left, InputEnded };

// The loop of every menu: `show` draws the screen above the options, then
// "请选择操作:", the listed entries in the table's order and the prompt
// "请输入选项 [<lowest>-<highest>]: " over the listed keys. The entry the
// answer picks acts; any other answer is rejected (rejectOption), and so
// again until an entry without an action, or one that leaves after it, is
// picked. The one rule for ended
// input: once standard input has truly ended (inputEnded), whether at the
// prompt or inside an action, the loop leaves at once, without acting on the
// answer it could not read. A Ctrl-D at a terminal is only the empty answer,
// which picks the entry keyed "" if the table has one.
MenuEnd runMenuLoop(const std::function<void()>& show, std::span<const MenuEntry> entries);

}  // namespace ostrel
