// One line of a log file as the log search reads it: the time stamp picked
// from its start is exactly the text between the leading "[" and the first
// "]" (with two more bytes after it), for a line in the program's own form the
// 19 bytes of its stamp; the hit made of the line holds a stamp or "行<n>" and
// at most 200 bytes of the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "logview/log_search.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[YYYY-MM-DD HH:MM:SS] " and more at the start, as printLog writes every
// line (its level follows). The stamp and blank alone are one byte short of
// the rule's two bytes after the "]": no stamp.
bool hasProgramStamp(std::string_view line) {
  constexpr std::string_view kForm = "[dddd-dd-dd dd:dd:dd] ";
  if (line.size() <= kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd' ? !isDigit(line[i]) : line[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string stamp = ostrel::extractTimestamp(line);

  // The rule read independently.
  std::string want;
  if (!line.empty() && line[0] == '[') {
    const size_t end = line.find(']');
    if (end != std::string_view::npos && end > 0 && line.size() > end + 2) {
      want = std::string(line.substr(1, end - 1));
    }
  }
  check(stamp == want, "stamp between the brackets", line);
  check(stamp.find(']') == std::string::npos, "stamp ends at the first ]", stamp);
  if (hasProgramStamp(line)) {
    check(stamp.size() == 19 && line.substr(1, 19) == stamp, "program's stamp is 19 bytes", line);
  }

  const ostrel::LogMatch m = ostrel::makeLogMatch(line, 7);
  check(m.Time == (stamp.empty() ? std::string("行7") : stamp), "hit time", m.Time);
  if (line.size() > ostrel::kMaxHitContentBytes) {
    check(m.Content == std::string(line.substr(0, ostrel::kMaxHitContentBytes)) + "...",
          "long line cut to 200 bytes", m.Content);
  } else {
    check(m.Content == line, "short line whole", m.Content);
  }
  return 0;
}
