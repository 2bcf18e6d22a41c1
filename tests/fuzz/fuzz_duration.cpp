// Duration text (PROGRESS_INTERVAL) on arbitrary input: a value or nothing;
// a value written as duration text reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = ostrel::parseDurationText(text);
  if (!d) return 0;
  check(*d != absl::InfiniteDuration() && *d != -absl::InfiniteDuration(), "finite", text);
  const std::string written = ostrel::formatDurationText(*d);
  auto back = ostrel::parseDurationText(written);
  check(back.has_value(), "written text reads back", written);
  check(*back == *d, "written text reads back equal", written);
  return 0;
}
