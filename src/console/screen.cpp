/*
 * Supplies the output, yes/no and menu-loop behaviour that the console screens share, with all
 * printing here going through printLine or the log.
 */
#include "console/screen.h"

#include "console/terminal.h"
#include "core/log.h"

namespace ostrel {

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeStdout(line);
}

void printRule(char c, int width) { printLine(std::string(static_cast<size_t>(width), c)); }

void showScreenTitle(std::string_view title, char c, int ruleWidth) {
  clearScreen();
  printLine(title);
  printRule(c, ruleWidth);
}

bool isYes(std::string_view answer) {
  std::string a = trimSpace(answer);
  // Only ASCII letters are folded, so " YES " becomes "yes" whatever the locale.
  for (char& ch : a) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return a == "y" || a == "yes";
}

void rejectOption() {
  printLog("warn", "无效选项，请重新选择");
  pauseForKey();
}

MenuEnd runMenuLoop(const std::function<void()>& show, std::string_view prompt,
                    const std::function<MenuStep(const std::string& answer)>& act) {
  for (;;) {
    if (inputEnded()) return MenuEnd::InputEnded;
    show();
    const std::string answer = getUserInput(prompt);
    // Input can end while the prompt waits; without this second test `act` would be given an
    // answer nobody typed.
    if (inputEnded()) return MenuEnd::InputEnded;
    if (act(answer) == MenuStep::Leave) return MenuEnd::Left;
  }
}

}  // namespace ostrel
