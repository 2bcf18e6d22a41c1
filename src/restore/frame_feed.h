#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "restore/byte_pipe.h"
#include "restore/chunk_source.h"
#include "restore/object_plaintext.h"
#include "restore/seekable_tail.h"
#include "util/thread_group.h"

namespace ostrel {

// The tar bytes of some entries of a seekable backup, followed by a tar end
// marker: a tar stream of just those entries. On a thread of its own it
// fetches only the data frames that hold them (frames next to each other
// with one request), decodes each frame on its own and checks it against
// the seek table (its compressed and decoded lengths, its content checksum
// both as the frame carries it and as the table names it) before its bytes
// go on. A frame that fails names itself, counted from 1 with its offset in
// the plaintext: "数据帧 N (偏移 X) 校验失败: ...".
// Destroying the feed stops it and waits for it.
class FrameFeed final : public ChunkSource {
 public:
  // `wanted`: tar byte ranges, in increasing order, not overlapping, inside
  // the layout's tar stream. `object` and `layout` outlive the feed.
  FrameFeed(ObjectPlaintext& object, const SeekableLayout& layout, std::vector<ByteRange> wanted);
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;
  ~FrameFeed() override;

  Result<std::span<const char>> next() override;
  // Every failure of the feed is the fetch's or the frames' own.
  bool downloadFailed() const override { return true; }
  // The reader will read no more: the fetch stops.
  void abandon() { pipe_.abandon(); }

 private:
  void run();
  Status feed();

  ObjectPlaintext& object_;
  const SeekableLayout& layout_;
  std::vector<ByteRange> wanted_;
  BytePipe pipe_;
  std::string current_;
  ThreadGroup thread_;
};

// The frames' checks of the feed on bytes at hand (the fuzz target's way
// in): `compressed` holds frames from `first` on, one after another; the
// decoded bytes inside `wanted` go to `out`. Fails when a frame does not hold
// its checks or the bytes end inside a frame.
using FrameBytes = std::function<Status(std::span<const char>)>;
Status decodeFrameRun(const SeekableLayout& layout, size_t first,
                      std::span<const char> compressed, std::span<const ByteRange> wanted,
                      const FrameBytes& out);

// The frames [first, end) holding tar bytes [range.first, range.end).
struct FrameSpan {
  size_t first = 0;
  size_t end = 0;
};
FrameSpan framesHolding(const SeekableLayout& layout, const ByteRange& range);

}  // namespace ostrel
