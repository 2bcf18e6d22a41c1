#include "engine/read_fault.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/fs.h"
#include "util/environment.h"
#include "util/io.h"

namespace ostrel {
namespace {

struct ReadFault {
  enum class Kind { Eio, Shrink, Grow } kind;
  int64_t at = 0;
  std::string path;
  std::atomic<bool> met{false};
};

std::optional<ReadFault::Kind> faultKind(std::string_view name) {
  if (name == "eio") return ReadFault::Kind::Eio;
  if (name == "shrink") return ReadFault::Kind::Shrink;
  if (name == "grow") return ReadFault::Kind::Grow;
  return std::nullopt;
}

// One fault: "<kind>:<bytes>:<path>".
std::unique_ptr<ReadFault> parseFault(std::string_view text) {
  const size_t first = text.find(':');
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return nullptr;
  const std::optional<ReadFault::Kind> kind = faultKind(text.substr(0, first));
  int64_t at = 0;
  if (!kind || !absl::SimpleAtoi(std::string(text.substr(first + 1, second - first - 1)), &at) ||
      at < 0) {
    return nullptr;
  }
  auto f = std::make_unique<ReadFault>();
  f->kind = *kind;
  f->at = at;
  f->path = std::string(text.substr(second + 1));
  return f;
}

// The faults the environment asks for (malformed ones left out).
const std::vector<std::unique_ptr<ReadFault>>& readFaults() {
  static const auto* faults = [] {
    auto* list = new std::vector<std::unique_ptr<ReadFault>>;
    const std::optional<std::string_view> v = environmentValue("OSTREL_TEST_READ_FAULT");
    if (!v) return list;
    const std::string text(*v);
    for (const std::string& item : std::vector<std::string>(absl::StrSplit(text, '|'))) {
      if (auto f = parseFault(item)) list->push_back(std::move(f));
    }
    return list;
  }();
  return *faults;
}

// Changes the file as a shrink or grow fault says.
void meet(const ReadFault& f) {
  if (f.kind == ReadFault::Kind::Shrink) {
    (void)::truncate(f.path.c_str(), static_cast<off_t>(f.at));
  } else if (auto out = openFile(f.path, O_WRONLY | O_APPEND | O_CLOEXEC)) {
    (void)writeAll(out->get(), "+");
  }
}

}  // namespace

ssize_t readSource(int fd, const std::string& path, char* buf, size_t len, int64_t offset) {
  for (const auto& f : readFaults()) {
    if (path != f->path || f->met.load()) continue;
    if (f->kind != ReadFault::Kind::Eio) {
      // The file changes just before the read that would take the byte
      // at <bytes>.
      if (offset + static_cast<int64_t>(len) > f->at && !f->met.exchange(true)) meet(*f);
      continue;
    }
    if (offset < f->at) {
      len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), f->at - offset));
    } else if (!f->met.exchange(true)) {
      errno = EIO;
      return -1;
    }
  }
  return readRetrying(fd, buf, len);
}

}  // namespace ostrel
