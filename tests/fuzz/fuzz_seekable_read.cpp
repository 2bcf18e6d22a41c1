// The end of a seekable backup and its data frames as a partial restore
// reads them from the bucket: the input is the object's plaintext. The tail
// either fails with one of its prefixes or gives a layout whose frames and
// index agree; the frames then either fail naming one of them or decode to
// exactly the tar bytes the layout promises.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "restore/frame_feed.h"
#include "restore/seekable_tail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  auto layout = ostrel::decodeSeekableTail(bytes, static_cast<int64_t>(size));
  if (!layout) {
    const std::string& m = layout.error().message();
    check(m.starts_with("备份末尾的索引格式错误: ") || m.starts_with("查找表格式错误: ") ||
              m.starts_with("索引格式错误: "),
          "tail error text", m);
    return 0;
  }
  const size_t frames = layout->table.frames.size();
  check(layout->compressedStarts.size() == frames + 1 &&
            layout->decompressedStarts.size() == frames + 1,
        "one start per frame and the end");
  const int64_t compressed = layout->compressedStarts.back();
  check(compressed <= static_cast<int64_t>(size), "the frames lie inside the object");
  check(layout->index.tarBytes == layout->decompressedStarts.back(), "the index's tar length");
  check(layout->index.endOffset <= layout->index.tarBytes, "the end marker inside the tar stream");
  for (size_t i = 1; i < layout->index.entries.size(); ++i) {
    check(layout->index.entries[i - 1].offset < layout->index.entries[i].offset,
          "entry offsets increase");
  }
  if (frames == 0 || layout->index.tarBytes == 0) return 0;
  const ostrel::ByteRange all{0, layout->index.tarBytes};
  int64_t out = 0;
  ostrel::Status decoded = ostrel::decodeFrameRun(
      *layout, 0, bytes.first(static_cast<size_t>(compressed)), std::span(&all, 1),
      [&](std::span<const char> piece) {
        out += static_cast<int64_t>(piece.size());
        return ostrel::ok();
      });
  if (decoded) {
    check(out == layout->index.tarBytes, "the frames decode to the tar length");
  } else {
    check(decoded.error().message().starts_with("数据帧 "), "frame error text",
          decoded.error().message());
  }
  return 0;
}
