// The run history on arbitrary file content: the records read back from the
// end of the file are those an independent forward splitting finds, the
// newest of them and in order; a trim keeps exactly the last lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "notify/run_history.h"

namespace {

std::string scratchPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/fuzz-run-history-" +
         std::to_string(::getpid()) + ".jsonl";
}

void writeWhole(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ostrel::fuzz::check(fd >= 0, "scratch file opens");
  ostrel::fuzz::check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
                      "scratch file written");
  ::close(fd);
}

std::string readWhole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ostrel::fuzz::check(fd >= 0, "scratch file reads");
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The lines, the last one also without its line feed.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    lines.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string path = scratchPath();
  writeWhole(path, text);

  std::vector<ostrel::RunRecord> forward;
  for (std::string_view line : splitLines(text)) {
    if (auto record = ostrel::parseRunRecord(line)) forward.push_back(std::move(*record));
  }
  for (size_t count : {size_t{1}, size_t{3}, size_t{1000}}) {
    const std::vector<ostrel::RunRecord> read = ostrel::readRunHistory(count, path);
    const size_t want = std::min(count, forward.size());
    check(read.size() == want, "as many records as the forward reading's newest");
    for (size_t i = 0; i < want; ++i) {
      check(read[i] == forward[forward.size() - want + i], "the same records in order");
    }
  }

  // Two lines kept once there are more than three.
  check(ostrel::trimRunHistory(path, 2, 3).has_value(), "trim succeeds");
  const std::vector<std::string_view> lines = splitLines(text);
  std::string expected(text);
  if (lines.size() > 3) {
    const std::string_view& keepFrom = lines[lines.size() - 2];
    expected = std::string(text.substr(static_cast<size_t>(keepFrom.data() - text.data())));
  }
  check(readWhole(path) == expected, "the trim keeps the last two lines", expected);
  ::unlink(path.c_str());
  return 0;
}
