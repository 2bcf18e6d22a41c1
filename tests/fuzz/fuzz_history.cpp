// The schedule history file as the schedule menu reads it, with any content:
// the newest lines held match an independent splitting of the same bytes, no
// more than asked for are held, and a line over 64 KiB (its break included)
// stops the reading with an error after the lines before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "console/schedule_history.h"
#include "core/fs.h"
#include "fuzz_check.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/ostrel-fuzz-history-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ostrel::fuzz::fail("mkdtemp");
    return tmpl;
  }();
  return dir;
}

struct Expected {
  std::deque<std::string> lines;
  bool refused = false;
};

// Lines end at "\n", one "\r" before the end is dropped, a last line without
// "\n" counts; a line of kMaxHistoryLine bytes or more without its break is
// refused, and the reading ends there.
Expected split(std::string_view text, size_t keep) {
  Expected e;
  auto hold = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    e.lines.emplace_back(line);
    if (e.lines.size() > keep) e.lines.pop_front();
  };
  size_t from = 0;
  while (from < text.size()) {
    const size_t lf = text.find('\n', from);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end - from >= ostrel::kMaxHistoryLine) {
      e.refused = true;
      return e;
    }
    hold(text.substr(from, end - from));
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = scratchDir() + "/schedule-history.log";
  {
    auto fd = ostrel::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd.has_value(), "open scratch file");
    check(ostrel::writeAll(fd->get(), text).has_value(), "write scratch file");
  }
  auto fd = ostrel::openFile(path, O_RDONLY);
  check(fd.has_value(), "open scratch file for reading");
  // The menu's 100, and a small window so that short inputs roll it too.
  for (size_t keep : {size_t{100}, size_t{3}}) {
    check(::lseek(fd->get(), 0, SEEK_SET) == 0, "rewind");
    const ostrel::HistoryTail tail = ostrel::readHistoryTail(fd->get(), keep);
    const Expected want = split(text, keep);
    check(tail.lines.size() <= keep, "at most keep lines held");
    check(tail.error.has_value() == want.refused, "error exactly for an over-long line",
          tail.error ? tail.error->message() : "");
    if (tail.error) {
      check(tail.error->message() == "历史记录中有一行超过 65536 字节", "error text",
            tail.error->message());
    }
    check(tail.lines == want.lines, "lines as split");
    for (const std::string& line : tail.lines) {
      check(line.size() < ostrel::kMaxHistoryLine, "held line under the limit");
      check(line.find('\n') == std::string::npos, "held line without a break");
    }
  }
  return 0;
}
