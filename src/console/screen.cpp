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

const MenuEntry* findMenuEntry(std::span<const MenuEntry> entries, std::string_view answer) {
  for (const MenuEntry& entry : entries) {
    if (entry.key == answer) return &entry;
    for (const std::string& alias : entry.aliases) {
      if (alias == answer) return &entry;
    }
  }
  return nullptr;
}

namespace {

void showMenuEntries(std::span<const MenuEntry> entries) {
  printLine("请选择操作:");
  for (const MenuEntry& entry : entries) {
    if (!entry.label.empty()) printLine("  " + entry.key + ". " + entry.label);
  }
}

std::string menuPrompt(std::span<const MenuEntry> entries) {
  std::string lowest, highest;
  for (const MenuEntry& entry : entries) {
    if (entry.label.empty()) continue;
    if (lowest.empty() || entry.key < lowest) lowest = entry.key;
    if (highest.empty() || entry.key > highest) highest = entry.key;
  }
  return "请输入选项 [" + lowest + "-" + highest + "]: ";
}

}  // namespace

MenuEnd runMenuLoop(const std::function<void()>& show, std::span<const MenuEntry> entries) {
  const std::string prompt = menuPrompt(entries);
  for (;;) {
    if (inputEnded()) return MenuEnd::InputEnded;
    show();
    showMenuEntries(entries);
    const std::string answer = getUserInput(prompt);
    if (inputEnded()) return MenuEnd::InputEnded;
    const MenuEntry* entry = findMenuEntry(entries, answer);
    if (entry == nullptr) {
      rejectOption();
    } else if (entry->action) {
      entry->action();
      if (entry->leavesAfter) return MenuEnd::Left;
    } else {
      return MenuEnd::Left;
    }
  }
}

}  // namespace ostrel
