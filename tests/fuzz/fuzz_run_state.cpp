// The readers of logs/current-run.json and logs/damaged-keys.json on
// arbitrary file content: an error value or a value, never a crash or an
// exception; what is read, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "notify/current_run.h"
#include "notify/damaged_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto run = ostrel::parseCurrentRun(text)) {
    check(run->pid > 0, "a run's process id is positive");
    // The file keeps whole seconds: from the first writing on, it stays.
    const std::string once = ostrel::encodeCurrentRun(*run);
    auto again = ostrel::parseCurrentRun(once);
    check(again.has_value(), "written run reads back", again ? "" : again.error().message());
    check(ostrel::encodeCurrentRun(*again) == once, "written run reads back the same", once);
  } else {
    check(!run.error().message().empty(), "error text");
  }
  if (auto keys = ostrel::parseDamagedKeys(text)) {
    for (const std::string& key : *keys) check(!key.empty(), "no empty key");
    auto again = ostrel::parseDamagedKeys(ostrel::encodeDamagedKeys(*keys));
    check(again.has_value() && *again == *keys, "written keys read back equal");
  } else {
    check(!keys.error().message().empty(), "error text");
  }
  return 0;
}
