#include "logview/log_tail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "logview/log_reader.h"
#include "util/io.h"

namespace ostrel {
namespace {

constexpr int64_t kBlockBytes = 64 * 1024;

// Reads exactly [at, at + len) of the file, or fails.
Status readAt(int fd, int64_t at, char* out, size_t len) {
  while (len > 0) {
    const ssize_t n = preadRetrying(fd, out, len, at);
    if (n < 0) return std::unexpected(systemError("pread"));
    if (n == 0) return std::unexpected(Error("pread: 文件在读取时变短"));
    out += n;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace

Result<TailPlan> planTail(int fd, int64_t size, int64_t count) {
  TailPlan plan;
  std::vector<char> block(static_cast<size_t>(kBlockBytes));
  int64_t lineEnd = size;  // the end (after its break) of the line being scanned
  // A line [start, lineEnd) found: counted, or, over the limit, the new end
  // of the view. True once the plan is complete.
  auto found = [&](int64_t start) {
    if (lineEnd - start > static_cast<int64_t>(kMaxLogLineBytes)) {
      plan.endsAtLongLine = true;
      plan.lines = 0;
    } else {
      ++plan.lines;
    }
    plan.offset = start;
    lineEnd = start;
    if (plan.lines < count) return false;
    plan.more = start > 0;
    return true;
  };
  for (int64_t blockEnd = size; blockEnd > 0;) {
    const int64_t blockStart = std::max<int64_t>(0, blockEnd - kBlockBytes);
    OSTREL_TRY(readAt(fd, blockStart, block.data(), static_cast<size_t>(blockEnd - blockStart)));
    for (int64_t i = blockEnd - 1; i >= blockStart; --i) {
      // A break ends the line before the one being scanned; the scanned
      // line's own break is its last byte.
      if (block[static_cast<size_t>(i - blockStart)] != '\n' || i == lineEnd - 1) continue;
      if (found(i + 1)) return plan;
    }
    blockEnd = blockStart;
  }
  if (lineEnd > 0) (void)found(0);
  plan.more = false;
  return plan;
}

Result<int64_t> countLineBreaks(int fd, int64_t end) {
  std::vector<char> block(1024 * 1024);
  int64_t breaks = 0;
  for (int64_t at = 0; at < end;) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(end - at, block.size()));
    OSTREL_TRY(readAt(fd, at, block.data(), len));
    breaks += std::count(block.data(), block.data() + len, '\n');
    at += static_cast<int64_t>(len);
  }
  return breaks;
}

}  // namespace ostrel
