/*
 * Fetches the compressed frames that hold the wanted tar ranges, decodes them and passes on just
 * the wanted bytes. The feed's thread runs feed, which turns the ranges into runs of frames, has
 * the object read them and gives the pieces to a FrameDecoder; the decoder's output goes into
 * pipe_, from which next reads. The two threads meet in that pipe, whose closing carries a failure
 * of the feed to the reader. decodeFrameRun drives the same decoder without a thread or a pipe.
 */
#include "restore/frame_feed.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/str_format.h"
#include "cloud/upload_internal.h"
#include "util/environment.h"

namespace ostrel {
namespace {

constexpr size_t kPipeCapacity = size_t{4} << 20;
constexpr size_t kTarEndMarker = 1024;  // two zero blocks
constexpr size_t kHeadBytes = 5;        // a frame's magic number and descriptor

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decodes the frames of one request, one after another, checking each, and
// hands on the decoded bytes that fall inside `wanted`.
class FrameDecoder {
 public:
  FrameDecoder(ZSTD_DCtx* dctx, const SeekableLayout& layout, size_t first,
               std::span<const ByteRange> wanted, const FrameBytes& out)
      : dctx_(dctx), layout_(layout), frame_(first), wanted_(wanted), out_(out),
        buffer_(ZSTD_DStreamOutSize()) {
    startFrame();
  }

  // Pieces may end anywhere, so they are cut where the current frame's compressed length runs out;
  // endFrame then checks that frame before the next begins. Decoded bytes go out as they come,
  // ahead of endFrame's checks.
  Status take(std::span<const char> bytes) {
    while (!bytes.empty()) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(bytes.size()), compressedLeft_));
      OSTREL_TRY(decode(bytes.first(n)));
      bytes = bytes.subspan(n);
      if (compressedLeft_ == 0) OSTREL_TRY(endFrame());
    }
    return ok();
  }

  // The frame being decoded (the run's end once all are).
  size_t at() const { return frame_; }
  // Whether the bytes taken ended with a whole frame.
  bool atFrameStart() const {
    return frame_ == layout_.table.frames.size() || compressedLeft_ == frame().compressedBytes;
  }

 private:
  const SeekFrame& frame() const { return layout_.table.frames[frame_]; }

  Error frameError(const std::string& why) const {
    return Error(absl::StrFormat("数据帧 %d (偏移 %d) 校验失败: %s", frame_ + 1,
                                 layout_.compressedStarts[frame_], why));
  }

  void startFrame() {
    // Drops what the context still holds of an earlier frame, perhaps from another run's decoder,
    // and keeps its parameters.
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    compressedLeft_ = frame().compressedBytes;
    decoded_ = 0;
    head_.clear();
    tail_ = 0;
    ended_ = false;
  }

  Status decode(std::span<const char> bytes) {
    compressedLeft_ -= static_cast<int64_t>(bytes.size());
    if (head_.size() < kHeadBytes) {
      head_.append(bytes.data(), std::min(bytes.size(), kHeadBytes - head_.size()));
    }
    // A sliding window over the last four bytes, across piece borders too: 01 02 03 04 gives
    // 0x04030201, the byte order in which a frame stores its checksum.
    for (char c : bytes.last(std::min<size_t>(4, bytes.size()))) {
      tail_ = (tail_ >> 8) | (uint32_t{static_cast<unsigned char>(c)} << 24);
    }
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      // Input is left although the frame has ended: the table's compressed length reaches too far.
      // Without this test the decoder would take the rest for a new frame.
      if (ended_ && in.pos < in.size) return std::unexpected(frameError("帧结束之后还有数据"));
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      const size_t r = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(r)) return std::unexpected(frameError(ZSTD_getErrorName(r)));
      ended_ = r == 0;
      OSTREL_TRY(emit(std::span<const char>(buffer_.data(), out.pos)));
      if (in.pos == in.size && out.pos < out.size) return ok();
    }
  }

  Status emit(std::span<const char> bytes) {
    if (bytes.empty()) return ok();
    if (decoded_ + static_cast<int64_t>(bytes.size()) > frame().decompressedBytes) {
      return std::unexpected(frameError("解压后的长度超过查找表所记"));
    }
    const int64_t at = layout_.decompressedStarts[frame_] + decoded_;
    decoded_ += static_cast<int64_t>(bytes.size());
    const int64_t end = at + static_cast<int64_t>(bytes.size());
    while (!wanted_.empty() && wanted_.front().end <= at) wanted_ = wanted_.subspan(1);
    // A range may span several pieces or frames, so it stays in wanted_ until decoding has passed
    // its end. With bytes 100 to 200 at hand and 150 to 300 wanted, the 50 bytes from 150 go out
    // now.
    for (const ByteRange& r : wanted_) {
      if (r.first >= end) break;
      const int64_t from = std::max(r.first, at), to = std::min(r.end, end);
      if (from < to) {
        OSTREL_TRY(out_(bytes.subspan(static_cast<size_t>(from - at), static_cast<size_t>(to - from))));
      }
    }
    return ok();
  }

  Status endFrame() {
    if (!ended_) return std::unexpected(frameError("帧不完整"));
    if (decoded_ != frame().decompressedBytes) {
      return std::unexpected(frameError(absl::StrFormat(
          "解压后为 %d 字节，查找表记为 %d 字节", decoded_, frame().decompressedBytes)));
    }
    // A Zstandard frame's magic number, then its descriptor, whose bit 2
    // says that the frame ends with its content checksum.
    if (head_.size() < kHeadBytes || head_.compare(0, 4, "\x28\xB5\x2F\xFD") != 0 ||
        (static_cast<unsigned char>(head_[4]) & 0x04) == 0) {
      // Without the flag the decoder has compared nothing, and tail_ would hold block data instead
      // of a checksum.
      return std::unexpected(frameError("帧没有内容校验和"));
    }
    // The decoder has checked the content against the frame's own checksum.
    if (tail_ != frame().checksum) {
      return std::unexpected(frameError("帧的校验和与查找表所记不同"));
    }
    ++frame_;
    // Past the last frame there is no table entry for startFrame to read.
    if (frame_ < layout_.table.frames.size()) startFrame();
    return ok();
  }

  ZSTD_DCtx* dctx_;
  const SeekableLayout& layout_;
  size_t frame_;
  std::span<const ByteRange> wanted_;
  const FrameBytes& out_;
  std::vector<char> buffer_;
  int64_t compressedLeft_ = 0;
  int64_t decoded_ = 0;
  std::string head_;   // the frame's first bytes: its header
  uint32_t tail_ = 0;  // its last four bytes so far, little-endian
  bool ended_ = false;
};

}  // namespace

// upper_bound counts the starts at or before an offset, so one less is the frame holding it. With
// starts 0, 100, 200, 300 the range 150 to 250 gives frames [1, 3). Asking for end - 1, the last
// byte wanted, keeps a range that ends at 200 from drawing in frame 2.
FrameSpan framesHolding(const SeekableLayout& layout, const ByteRange& range) {
  const std::vector<int64_t>& d = layout.decompressedStarts;
  auto after = [&](int64_t offset) {
    return static_cast<size_t>(std::upper_bound(d.begin(), d.end(), offset) - d.begin());
  };
  return FrameSpan{after(range.first) - 1, std::min(after(range.end - 1), d.size() - 1)};
}

FrameFeed::FrameFeed(ObjectPlaintext& object, const SeekableLayout& layout,
                     std::vector<ByteRange> wanted)
    : object_(object), layout_(layout), wanted_(std::move(wanted)), pipe_(kPipeCapacity) {
  if (const std::error_code failed = thread_.start([this] { run(); })) {
    // The reader then gets this error from next instead of waiting for a thread that does not run.
    pipe_.close(Error("启动下载线程失败: " + failed.message()));
  }
}

FrameFeed::~FrameFeed() {
  // abandon must come first: it lets a push that waits on a full pipe give up, so that join can
  // return.
  pipe_.abandon();
  thread_.join();
}

void FrameFeed::run() {
  Status fed = feed();
  // Added only after full success, so that a stream cut short does not end like a whole one.
  if (fed) pipe_.push(std::string(kTarEndMarker, '\0'));
  pipe_.close(fed ? std::nullopt : std::optional<Error>(fed.error()));
}

Status FrameFeed::feed() {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(Error("解压备份失败: 无法创建 Zstandard 解码器"));
  // The frames to fetch, runs of them next to each other as one range.
  std::vector<FrameSpan> runs;
  for (const ByteRange& r : wanted_) {
    const FrameSpan s = framesHolding(layout_, r);
    // Spans that overlap or touch become one request: [0, 2) and [2, 4) give [0, 4), while [5, 6)
    // starts a new run. Two ranges inside one frame fetch it once.
    if (!runs.empty() && s.first <= runs.back().end) {
      runs.back().end = std::max(runs.back().end, s.end);
    } else {
      runs.push_back(s);
    }
  }
  std::vector<ByteRange> fetched;
  for (const FrameSpan& s : runs) {
    fetched.push_back({layout_.compressedStarts[s.first], layout_.compressedStarts[s.end]});
  }
  const FrameBytes toPipe = [this](std::span<const char> bytes) -> Status {
    if (!pipe_.push(std::string(bytes.data(), bytes.size()))) {
      return std::unexpected(Error("读取已停止"));
    }
    return ok();
  };
  std::unique_ptr<FrameDecoder> decoder;
  // No run has this index, so the first piece to arrive makes a decoder.
  size_t run = runs.size();
  bool decoding = false;  // a failure is the decoder's, which names its frame
  // The download's progress lines, at its interval.
  const absl::Duration interval =
      upload_internal::settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));
  Status read = object_.read(fetched, [&](size_t i, std::span<const char> bytes) -> Status {
    if (i != run) {
      run = i;
      decoder = std::make_unique<FrameDecoder>(dctx.get(), layout_, runs[i].first, wanted_, toPipe);
    }
    // Stays set when take fails, so that its error is returned below as it is, without the words
    // about a failed read.
    decoding = true;
    Status taken = decoder->take(bytes);
    decoding = !taken;
    return taken;
  }, interval);
  if (!read && !decoding && !runs.empty()) {
    // The request that failed: the current run's, or the next one's when
    // the current run's frames are all through.
    size_t failed = run == runs.size() ? 0 : run;
    // With runs [0, 2) and [5, 6), a decoder already at frame 2 has finished the first run, so the
    // failure belongs to the second and is reported as frames 6-6.
    if (decoder && decoder->at() >= runs[failed].end && failed + 1 < runs.size()) ++failed;
    const FrameSpan& s = runs[failed];
    // %%w leaves StrFormat as %w, the place where Error::wrap puts the cause.
    return std::unexpected(Error::wrap(
        absl::StrFormat("读取数据帧 %d-%d (偏移 %d) 失败: %%w", s.first + 1, s.end,
                        layout_.compressedStarts[s.first]),
        read.error()));
  }
  return read;
}

Status decodeFrameRun(const SeekableLayout& layout, size_t first,
                      std::span<const char> compressed, std::span<const ByteRange> wanted,
                      const FrameBytes& out) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(Error("解压备份失败: 无法创建 Zstandard 解码器"));
  // Must precede the decoder, whose constructor reads this table entry.
  if (first >= layout.table.frames.size()) return std::unexpected(Error("没有这一帧"));
  FrameDecoder decoder(dctx.get(), layout, first, wanted, out);
  OSTREL_TRY(decoder.take(compressed));
  if (!decoder.atFrameStart()) return std::unexpected(Error("最后一帧不完整"));
  return ok();
}

Result<std::span<const char>> FrameFeed::next() {
  return pipe_.popInto(current_);
}

}  // namespace ostrel
