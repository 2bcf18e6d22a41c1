// The lock file's content as another process (or a stray editor) left it:
// the number read equals what a standard conversion of the same text gives.
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/backup_lock.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = ostrel::readLockFileNumber(text);

  // The same reading done independently: blanks, a sign, digits.
  size_t i = 0;
  while (i < text.size() &&
         std::string_view(" \t\n\r\v\f").find(text[i]) != std::string_view::npos) {
    ++i;
  }
  std::string number;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') number.push_back('-');
    ++i;
  }
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') number.push_back(text[i++]);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), want);
  const bool readable = ec == std::errc() && end == number.data() + number.size();
  check(got.has_value() == readable, "readable exactly when a number is there", text);
  if (got) check(*got == want, "same number", text);
  return 0;
}
