#include "console/screen.h"

#include <charconv>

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
  for (char& ch : a) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return a == "y" || a == "yes";
}

std::optional<int64_t> parseTypedInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void rejectOption() {
  printLog("warn", "无效选项，请重新选择");
  pauseForKey();
}

}  // namespace ostrel
