// The COS listing and error documents as a hostile or broken server sends
// them: a result or an error value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cos_xml.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto listing = ostrel::parseListObjects(xml);
  if (!listing) {
    check(listing.error().message().starts_with("解析 COS 列举结果失败"), "listing error text",
          listing.error().message());
  } else {
    for (const auto& key : listing->Keys) {
      check(key.size() <= size, "key within the document");
    }
  }
  (void)ostrel::parseCosError(xml);
  return 0;
}
