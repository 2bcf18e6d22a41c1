// The tail of a log file found from its end, with any content: the lines it
// plans are the last lines of an independent splitting of the same bytes
// from the start, ending before a line over 64 KiB (its break included)
// among them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "fuzz_check.h"
#include "logview/log_reader.h"
#include "logview/log_tail.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/ostrel-fuzz-log-tail-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ostrel::fuzz::fail("mkdtemp");
    return tmpl;
  }();
  return dir;
}

struct Line {
  int64_t start;
  int64_t bytes;  // with its break
};

std::vector<Line> split(std::string_view text) {
  std::vector<Line> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t lf = text.find('\n', from);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back({static_cast<int64_t>(from), static_cast<int64_t>(end - from)});
    from = end;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  if (size == 0) return 0;
  // The first byte is the count of lines asked for (1 to 64), the rest the file.
  const int64_t count = data[0] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = scratchDir() + "/t.log";
  {
    auto fd = ostrel::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd.has_value(), "open scratch file");
    check(ostrel::writeAll(fd->get(), text).has_value(), "write scratch file");
  }
  auto fd = ostrel::openFile(path, O_RDONLY);
  check(fd.has_value(), "open scratch file for reading");
  auto plan = ostrel::planTail(fd->get(), static_cast<int64_t>(text.size()), count);
  check(plan.has_value(), "plan of a readable file");

  const std::vector<Line> lines = split(text);
  const int64_t total = static_cast<int64_t>(lines.size());
  int64_t end = total;
  bool longLine = false;
  for (int64_t i = std::max<int64_t>(0, total - count); i < total; ++i) {
    if (lines[static_cast<size_t>(i)].bytes > static_cast<int64_t>(ostrel::kMaxLogLineBytes)) {
      end = i;
      longLine = true;
      break;
    }
  }
  const int64_t first = std::max<int64_t>(0, end - count);
  check(plan->endsAtLongLine == longLine, "ends at a long line exactly when one is shown");
  check(plan->lines == end - first, "lines planned");
  check(plan->more == (first > 0), "more lines before");
  const int64_t offset =
      first < total ? lines[static_cast<size_t>(first)].start : static_cast<int64_t>(text.size());
  check(plan->offset == offset, "offset of the first line");
  auto breaks = ostrel::countLineBreaks(fd->get(), plan->offset);
  check(breaks.has_value() && *breaks == std::count(text.begin(), text.begin() + plan->offset, '\n'),
        "line breaks before the plan");
  return 0;
}
