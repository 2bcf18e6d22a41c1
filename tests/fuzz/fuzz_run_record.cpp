// The run record reader on arbitrary file content: an error value or a
// record, never a crash or an exception; a record written again reads back
// equal, to the second.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "notify/run_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = ostrel::parseRunRecord(text);
  if (!record) {
    check(!record.error().message().empty(), "error text");
    return 0;
  }
  // The file keeps whole seconds: a record with a fraction reads back
  // without it, and from then on stays the same.
  const std::string once = ostrel::encodeRunRecord(*record);
  auto again = ostrel::parseRunRecord(once);
  check(again.has_value(), "written record reads back", again ? "" : again.error().message());
  check(ostrel::encodeRunRecord(*again) == once, "written record reads back the same", once);
  return 0;
}
