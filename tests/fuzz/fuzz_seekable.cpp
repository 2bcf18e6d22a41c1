// The trailing frames of a seekable archive as fetched from the bucket: the
// seek table and the index decoders return a value or an error with their
// own prefix, and what they read, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/seekable_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);

  if (auto table = ostrel::decodeSeekTable(bytes)) {
    check(ostrel::seekTableFrameSize(bytes).value_or(-1) == static_cast<int64_t>(size),
          "the footer gives the frame's size");
    const std::string again = ostrel::encodeSeekTable(*table);
    check(again.size() == size, "a table written again has the same size");
    check(ostrel::decodeSeekTable(again).value_or(ostrel::SeekTable{}) == *table,
          "a table written again reads back the same");
  } else {
    check(table.error().message().starts_with("查找表格式错误: "), "seek table error text",
          table.error().message());
  }

  if (auto index = ostrel::decodeArchiveIndex(bytes)) {
    auto again = ostrel::encodeArchiveIndex(*index);
    check(again.has_value(), "an index that was read can be written");
    auto back = ostrel::decodeArchiveIndex(*again);
    check(back.has_value() && *back == *index, "an index written again reads back the same");
  } else {
    check(index.error().message().starts_with("索引格式错误: "), "index error text",
          index.error().message());
  }
  return 0;
}
