#include "restore/seekable_tail.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/str_format.h"
#include "util/environment.h"

namespace ostrel {
namespace {

// The first request: the footer, the seek table (12 bytes a frame of 4 MiB
// of tar) and the index (about 13 bytes an entry, compressed) of a backup of
// some 30,000 entries; a larger one takes a second request.
constexpr int64_t kTailGuess = 512 << 10;
// Larger than any seek table or index this program writes for a backup of
// tens of terabytes with millions of entries; bytes that claim more are not
// taken from the bucket.
constexpr int64_t kMaxSeekTableBytes = int64_t{64} << 20;
constexpr int64_t kMaxIndexBytes = int64_t{1} << 30;

Error layoutError(const std::string& why) { return Error("备份末尾的索引格式错误: " + why); }

uint32_t lastWord(std::span<const char> bytes) {
  uint32_t v = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The frame layout from the seek table, checked against the plaintext's
// size and the index frame's place.
struct Frames {
  SeekTable table;
  int64_t indexStart = 0;
  int64_t indexEnd = 0;
};

Result<Frames> framesOf(std::span<const char> seekFrame, int64_t plaintextSize) {
  Frames f;
  f.table = OSTREL_TRY(decodeSeekTable(seekFrame));
  f.indexStart = f.table.compressedBytes();
  f.indexEnd = plaintextSize - static_cast<int64_t>(seekFrame.size());
  if (f.indexStart > f.indexEnd) return std::unexpected(layoutError("数据帧超出了查找表的位置"));
  if (f.indexEnd - f.indexStart > kMaxIndexBytes) return std::unexpected(layoutError("索引过大"));
  return f;
}

Result<SeekableLayout> layoutOf(Frames frames, std::span<const char> indexFrame) {
  SeekableLayout layout;
  layout.index = OSTREL_TRY(decodeArchiveIndex(indexFrame));
  layout.table = std::move(frames.table);
  if (layout.index.tarBytes != layout.table.decompressedBytes()) {
    return std::unexpected(layoutError("索引的 tar 长度与数据帧不符"));
  }
  int64_t c = 0, d = 0;
  layout.compressedStarts.push_back(0);
  layout.decompressedStarts.push_back(0);
  for (const SeekFrame& f : layout.table.frames) {
    c += f.compressedBytes;
    d += f.decompressedBytes;
    layout.compressedStarts.push_back(c);
    layout.decompressedStarts.push_back(d);
  }
  return layout;
}

Result<int64_t> seekFrameSize(std::span<const char> tail, int64_t plaintextSize) {
  const int64_t size = OSTREL_TRY(seekTableFrameSize(tail));
  if (size > plaintextSize || size > kMaxSeekTableBytes ||
      size < kSeekTableFooterBytes + 8) {
    return std::unexpected(layoutError("查找表的长度无效"));
  }
  return size;
}

}  // namespace

Result<SeekableLayout> decodeSeekableTail(std::span<const char> tail, int64_t plaintextSize) {
  if (tail.size() < 4 || static_cast<int64_t>(tail.size()) > plaintextSize) {
    return std::unexpected(layoutError("对象太短"));
  }
  const int64_t seekSize = OSTREL_TRY(seekFrameSize(tail, plaintextSize));
  const int64_t have = static_cast<int64_t>(tail.size());
  if (seekSize > have) return std::unexpected(layoutError("查找表不完整"));
  Frames frames = OSTREL_TRY(framesOf(tail.last(static_cast<size_t>(seekSize)), plaintextSize));
  const int64_t tailStart = plaintextSize - have;
  if (frames.indexStart < tailStart) return std::unexpected(layoutError("索引不完整"));
  const auto from = static_cast<size_t>(frames.indexStart - tailStart);
  const auto length = static_cast<size_t>(frames.indexEnd - frames.indexStart);
  return layoutOf(std::move(frames), tail.subspan(from, length));
}

Result<SeekableTail> readSeekableTail(ObjectPlaintext& object) {
  const int64_t size = object.size();
  SeekableTail out;
  if (size < 4) return out;
  // The bytes from `start` to the end, fetched with one request each time
  // more are needed.
  std::string tail;
  int64_t start = size;
  auto fetchFrom = [&](int64_t from) -> Status {
    if (from >= start) return ok();
    std::string more;
    more.reserve(static_cast<size_t>(start - from));
    const ByteRange range{from, start};
    OSTREL_TRY(object.read(std::span(&range, 1), [&](size_t, std::span<const char> bytes) {
      more.append(bytes.data(), bytes.size());
      return ok();
    }));
    tail.insert(0, more);
    start = from;
    return ok();
  };
  // For tests of the program only: a first request this small.
  const int64_t guess = positiveEnvironmentNumber("OSTREL_TEST_TAIL_BYTES").value_or(kTailGuess);
  OSTREL_TRY(fetchFrom(std::max<int64_t>(0, size - std::max<int64_t>(guess, 4))));
  if (lastWord(tail) != kSeekableFooterMagic) return out;  // one frame, as ever

  auto damaged = [&](Error e) -> Result<SeekableTail> {
    out.damaged = std::move(e);
    return out;
  };
  auto seekSize = seekFrameSize(tail, size);
  if (!seekSize) return damaged(seekSize.error());
  OSTREL_TRY(fetchFrom(size - *seekSize));
  auto frames = framesOf(std::span(tail).last(static_cast<size_t>(*seekSize)), size);
  if (!frames) return damaged(frames.error());
  OSTREL_TRY(fetchFrom(frames->indexStart));
  const auto from = static_cast<size_t>(frames->indexStart - start);
  const auto length = static_cast<size_t>(frames->indexEnd - frames->indexStart);
  auto layout = layoutOf(std::move(*frames), std::span(tail).subspan(from, length));
  if (!layout) return damaged(layout.error());
  out.layout = std::move(*layout);
  return out;
}

}  // namespace ostrel
