/*
 * Serves ranges of a backup's plaintext by fetching just the object bytes that hold them. open()
 * settles the object's size and, for an encrypted backup, reads enough of its start to build age_;
 * size_ then counts plaintext bytes. read() checks the ranges, lets plan() group them into
 * requests, and runs each through readPlain() or readSealed(). Both go through fetch(), which does
 * the counting and pins the object's identity, and hand plaintext to a Spreader that cuts it back
 * into the caller's ranges.
 */
#include "restore/object_plaintext.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/str_format.h"
#include "crypto/age_stream.h"

namespace ostrel {
namespace {

// The first request of an encrypted backup: its header and payload nonce fit
// in this much unless it has hundreds of recipients.
constexpr int64_t kHeaderGuess = 64 * 1024;

}  // namespace

// Hands the bytes of one request, which start at plaintext offset `at`, to
// the ranges of one group in order.
class ObjectPlaintext::Spreader {
 public:
  // `first` is the index of the group's first range. The callback is kept by reference, so it must
  // outlive the Spreader.
  Spreader(std::span<const ByteRange> ranges, size_t first, const ObjectPlaintext::RangeBytes& on)
      : ranges_(ranges), next_(first), on_(on) {}

  // Calls must come with rising, adjoining offsets, since next_ only moves forward. With ranges
  // [10,20) and [20,50), a piece of 30 bytes at 0 gives bytes 10-19 to the first range and 20-29
  // to the second; the next piece, at 30, goes on with the second.
  Status take(int64_t at, std::span<const char> bytes) {
    const int64_t end = at + static_cast<int64_t>(bytes.size());
    while (next_ < ranges_.size() && ranges_[next_].first < end) {
      const ByteRange& r = ranges_[next_];
      // Clips the range to this piece. Bytes outside the ranges are dropped, as happens when a
      // range covers only part of an age chunk.
      const int64_t from = std::max(r.first, at);
      const int64_t to = std::min(r.end, end);
      if (from < to) {
        OSTREL_TRY(on_(next_, bytes.subspan(static_cast<size_t>(from - at),
                                            static_cast<size_t>(to - from))));
      }
      // The range goes on in the next piece, so next_ stays on it. A range that ends exactly at
      // `end` is finished and is passed.
      if (r.end > end) break;
      ++next_;
    }
    return ok();
  }

 private:
  std::span<const ByteRange> ranges_;
  size_t next_;
  const ObjectPlaintext::RangeBytes& on_;
};

Result<std::unique_ptr<ObjectPlaintext>> ObjectPlaintext::open(const CosClient& client,
                                                               const StoredBackup& backup,
                                                               const AgeKeys* keys,
                                                               const CancelToken& cancel) {
  if (backup.Encrypted && keys == nullptr) {
    return std::unexpected(Error("此备份已加密，需要私钥才能解密", ErrorKind::NoMatchingKey));
  }
  std::unique_ptr<ObjectPlaintext> p(new ObjectPlaintext(client, backup.Key, cancel));
  std::string start;  // the object's first bytes, for an encrypted one
  // Stores the bytes only for an encrypted backup; a plain one makes at most the size request
  // here, and its byte is not needed.
  auto keep = [&](std::span<const char> bytes) -> Status {
    if (backup.Encrypted) start.append(bytes.data(), bytes.size());
    return ok();
  };
  p->object_.size = backup.Size;
  // For an encrypted backup this byte also lands in `start`, so the header requests below go on
  // from byte 1.
  if (backup.Size < 0) OSTREL_TRY(p->fetch(0, 0, keep));  // learns the size
  if (p->object_.size <= 0) return std::unexpected(Error("备份对象为空"));
  p->size_ = p->object_.size;
  if (!backup.Encrypted) return p;

  const int64_t size = p->object_.size;
  const int64_t most = std::min(size, static_cast<int64_t>(kMaxAgeHeaderSize + kAgePayloadNonceSize));
  // At most two rounds: a first guess, then the largest prefix a header and nonce may take. For an
  // object of 10 KiB the guess is cut to the object's size.
  for (int64_t want = std::min(size, kHeaderGuess);; want = most) {
    // Asks only for what `start` lacks, so the second round does not fetch the first round's bytes
    // again.
    if (static_cast<int64_t>(start.size()) < want) {
      OSTREL_TRY(p->fetch(static_cast<int64_t>(start.size()), want - 1, keep));
    }
    auto prefix = AgeRandomAccess::prefixSize(start);
    if (!prefix) return std::unexpected(prefix.error());
    // An empty prefix size means that the header goes on past the bytes held so far.
    if (*prefix) break;
    if (want >= most) return std::unexpected(Error("age 文件不完整: 头部没有结束"));
  }
  p->age_ = OSTREL_TRY(AgeRandomAccess::open(start, size, *keys));
  // From here size() and the bounds check in read() are in plaintext offsets, no longer in object
  // bytes.
  p->size_ = p->age_->plaintextSize();
  return p;
}

Status ObjectPlaintext::fetch(int64_t first, int64_t last,
                              const std::function<Status(std::span<const char>)>& onBytes) {
  RangeOptions options;
  options.cancel = cancel_;
  // A negative size means that nothing is known of the object yet. Otherwise the request carries
  // what the listing or earlier answers told of it.
  if (object_.size >= 0) options.expect = object_;
  const RangedObject named = OSTREL_TRY(downloadRange(
      client_, key_, first, last,
      [&](std::span<const char> bytes) {
        downloaded_ += static_cast<int64_t>(bytes.size());
        if (progress_ != nullptr) progress_->add(static_cast<int64_t>(bytes.size()));
        return onBytes(bytes);
      },
      options));
  // The first ETag seen is kept, so that later requests expect that same object.
  if (object_.etag.empty()) object_.etag = named.etag;
  object_.size = named.size;
  return ok();
}

// Relies on the checks in read(): ranges are non-empty, in order and apart, so `end - 1` is a byte
// of the range. Each request takes the longest run of ranges that can share it, and together they
// cover every range once.
std::vector<ObjectPlaintext::Request> ObjectPlaintext::plan(std::span<const ByteRange> ranges) const {
  std::vector<Request> out;
  for (size_t i = 0; i < ranges.size();) {
    Request q;
    q.firstRange = i;
    size_t j = i + 1;
    // For a plain object [0,10), [10,20) and [30,40) become two requests, bytes 0-19 and 30-39.
    if (!age_) {
      while (j < ranges.size() && ranges[j].first == ranges[j - 1].end) ++j;
      q.first = ranges[i].first;
      q.last = ranges[j - 1].end - 1;
    } else {
      q.firstChunk = age_->chunkOf(ranges[i].first);
      uint64_t lastChunk = age_->chunkOf(ranges[i].end - 1);
      // Ranges in chunks 2 and 3 share a request; with chunks 2 and 4 the gap would be fetched for
      // nothing, so a new one starts.
      while (j < ranges.size() && age_->chunkOf(ranges[j].first) <= lastChunk + 1) {
        lastChunk = age_->chunkOf(ranges[j].end - 1);
        ++j;
      }
      q.first = age_->chunkFileOffset(q.firstChunk);
      // The request ends with the last byte of the whole sealed chunk, because a chunk can be
      // authenticated only when complete.
      q.last = age_->chunkFileOffset(lastChunk) + age_->sealedSize(lastChunk) - 1;
    }
    q.endRange = j;
    out.push_back(q);
    i = j;
  }
  return out;
}

Status ObjectPlaintext::read(std::span<const ByteRange> ranges, const RangeBytes& onBytes,
                             absl::Duration progressInterval) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    // Checked for every range before the first request. Touching ranges such as [0,10) and [10,20)
    // pass; [0,10) and [5,20) do not.
    if (r.first < 0 || r.end <= r.first || r.end > size_ ||
        (i > 0 && r.first < ranges[i - 1].end)) {
      return std::unexpected(Error(absl::StrFormat("无效的读取范围 %d-%d", r.first, r.end)));
    }
  }
  const std::vector<Request> requests = plan(ranges);
  std::optional<ProgressCounter> progress;
  if (progressInterval > absl::ZeroDuration()) {
    int64_t total = 0;
    // Counts object bytes, sealed chunks included, since those are what fetch() adds to the
    // counter.
    for (const Request& q : requests) total += q.last - q.first + 1;
    progress.emplace(ProgressPacer(total, progressInterval, FirstLine::AtFirstBytes,
                                   ProgressPrinter("download", transferFormat("下载进度"))));
  }
  // Points at a local of this call, so it must be cleared before returning; the loop below
  // therefore breaks on an error and does not return from inside.
  progress_ = progress ? &*progress : nullptr;
  Status read = ok();
  for (const Request& q : requests) {
    // The span keeps its start at range 0, so the index given to onBytes is the caller's own and
    // not one within the group.
    Spreader spread(ranges.first(q.endRange), q.firstRange, onBytes);
    read = age_ ? readSealed(q, spread) : readPlain(q, spread);
    if (!read) break;
  }
  progress_ = nullptr;
  return read;
}

Status ObjectPlaintext::readPlain(const Request& q, Spreader& spread) {
  // In a plain object, object offsets and plaintext offsets are the same.
  int64_t at = q.first;
  auto onPiece = [&](std::span<const char> bytes) -> Status {
    OSTREL_TRY(spread.take(at, bytes));
    at += static_cast<int64_t>(bytes.size());
    return ok();
  };
  return fetch(q.first, q.last, onPiece);
}

// Download pieces do not line up with chunks: one may end inside a chunk or hold several. `sealed`
// gathers bytes until one chunk is whole, and its plaintext is then passed on.
Status ObjectPlaintext::readSealed(const Request& q, Spreader& spread) {
  const AgeRandomAccess& age = *age_;
  uint64_t chunk = q.firstChunk;
  std::string sealed, plain;
  auto onPiece = [&](std::span<const char> bytes) -> Status {
    while (!bytes.empty()) {
      // Asked anew for each chunk, as the last one of the payload may be shorter.
      const size_t want = static_cast<size_t>(age.sealedSize(chunk));
      const size_t take = std::min(bytes.size(), want - sealed.size());
      sealed.append(bytes.data(), take);
      bytes = bytes.subspan(take);
      if (sealed.size() < want) break;
      OSTREL_TRY(age.openChunk(chunk, sealed, plain));
      sealed.clear();
      OSTREL_TRY(spread.take(AgeRandomAccess::chunkPlainOffset(chunk), plain));
      ++chunk;
    }
    return ok();
  };
  return fetch(q.first, q.last, onPiece);
}

}  // namespace ostrel
