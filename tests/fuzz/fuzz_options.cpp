// The option parser on arbitrary argument vectors (the input split at NUL
// bytes): it decides, and an exit comes with status 0 or 2 and a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  ostrel::ParseOutcome out = ostrel::parseOptions("ostrel", args);
  if (out.exit) {
    check(out.exitStatus == 0 || out.exitStatus == 2, "exit status");
    check(out.errorText.find("Usage of ostrel:\n") != std::string::npos, "usage listing",
          out.errorText);
  } else {
    check(out.errorText.empty(), "no text without an exit", out.errorText);
  }
  return 0;
}
