// The time in a backup's object name, as retention reads it from a listing:
// a readable name gives a time that, written back into a name, reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "cloud/retention.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string key(reinterpret_cast<const char*>(data), size);
  (void)ostrel::isBackupObject(key);
  auto [when, readable] = ostrel::parseBackupTime(key);
  if (!readable) return 0;
  const absl::CivilSecond cs = absl::ToCivilSecond(when, absl::UTCTimeZone());
  const std::string name =
      absl::StrFormat("backup-%04d%02d%02d-%02d%02d%02d.tar.zst", cs.year(), cs.month(), cs.day(),
                      cs.hour(), cs.minute(), cs.second());
  check(ostrel::isBackupObject(name), "written name is a backup name", name);
  auto [again, readAgain] = ostrel::parseBackupTime(name);
  check(readAgain && again == when, "written name reads the same time", name);
  return 0;
}
