/*
 * Fetches an inclusive byte range of one object and, when a transfer breaks, goes on from the byte
 * it had reached. Each attempt gets a new RangeSink, while a single RangeTransfer outlives them
 * all with the byte count, the object's identity and the reason to stop. In the sink, start()
 * judges the head of the answer and write() passes the body on. The retry callback turns a
 * recorded failure into a permanent error, and the end of downloadRange picks the error the caller
 * sees.
 */
#include "cloud/range_download.h"

#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "cloud/retry.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel {
namespace {

// Signs are refused before SimpleAtoi, which would accept them. A number too large for int64_t
// fails as well.
bool readInt(std::string_view text, int64_t& out) {
  return !text.empty() && text.front() != '+' && text.front() != '-' &&
         absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &out);
}

// What the attempts of one ranged download share.
struct RangeTransfer {
  // Stays fixed through all attempts; the position to resume from is always `first + reached`.
  int64_t first = 0;
  int64_t last = 0;
  std::optional<RangedObject> object;  // as the first answer (or the caller) named it
  int64_t reached = 0;                 // bytes handed on, from `first`
  std::optional<Error> fatal;          // retrying cannot help
  std::optional<Error> consumer;       // onBytes failed: returned as it is
};

// Lives for one attempt, so whatever must survive it is written to the shared RangeTransfer.
class RangeSink final : public BodyWriter {
 public:
  RangeSink(RangeTransfer& t, const std::function<Status(std::span<const char>)>& onBytes)
      : t_(t), onBytes_(onBytes) {}

  Status start(const ObjectHead& head) override {
    // With bytes 100-999 asked for and 300 already handed on, this answer must begin at 400 and
    // still end at 999.
    const int64_t from = t_.first + t_.reached;
    RangedObject named;
    named.etag = head.ETag;
    // A 200 carries the object from byte 0, so it fits only while nothing has been delivered and
    // the length ends at `last`: for 0-99, a ContentLength of 100.
    if (head.Status == 206) {
      auto range = parseContentRange(head.ContentRange);
      if (!range || range->first != from || range->last != t_.last) {
        return fail(Error(absl::StrFormat("COS 答复的范围 \"%s\" 不是请求的第 %d-%d 字节",
                                          head.ContentRange, from, t_.last)));
      }
      named.size = range->total;
    } else if (head.Status == 200 && from == 0 && head.ContentLength == t_.last + 1) {
      named.size = head.ContentLength;  // the whole object is the range asked for
    } else {
      return fail(Error(absl::StrFormat("COS 没有按请求的范围答复（状态 %d）", head.Status)));
    }
    if (t_.object) {
      // The length must always agree, but the ETag is compared only when both sides have one.
      if (named.size != t_.object->size ||
          (!named.etag.empty() && !t_.object->etag.empty() && named.etag != t_.object->etag)) {
        return fail(Error("备份在下载过程中被改变（长度或 ETag 与开始时不同）"));
      }
    } else {
      t_.object = std::move(named);
    }
    return ok();
  }

  Status write(std::span<const char> data) override {
    // Tested before the hand-over, so the consumer never receives a byte beyond the range.
    if (t_.reached + static_cast<int64_t>(data.size()) > t_.last - t_.first + 1) {
      return fail(Error("COS 发来的数据超过请求的范围"));
    }
    // `reached` grows only once onBytes has accepted the data, so a resumed request cannot skip
    // bytes the consumer did not take.
    if (Status taken = onBytes_(data); !taken) {
      t_.consumer = taken.error();
      return taken;
    }
    t_.reached += static_cast<int64_t>(data.size());
    return ok();
  }

 private:
  // Stores the error besides returning it, which lets downloadRange tell a rejected answer from a
  // broken transfer.
  Status fail(Error e) {
    t_.fatal = e;
    return std::unexpected(std::move(e));
  }

  RangeTransfer& t_;
  const std::function<Status(std::span<const char>)>& onBytes_;
};

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  ContentRange r;
  if (!readInt(text.substr(0, dash), r.first) ||
      !readInt(text.substr(dash + 1, slash - dash - 1), r.last) ||
      !readInt(text.substr(slash + 1), r.total) || r.first < 0 || r.last < r.first ||
      r.total <= r.last) {
    return std::nullopt;
  }
  return r;
}

Result<RangedObject> downloadRange(const CosClient& client, const std::string& key, int64_t first,
                                   int64_t last,
                                   const std::function<Status(std::span<const char>)>& onBytes,
                                   const RangeOptions& options) {
  if (first < 0 || last < first) {
    return std::unexpected(Error(absl::StrFormat("无效的下载范围 %d-%d", first, last)));
  }
  RangeTransfer t;
  t.first = first;
  t.last = last;
  t.object = options.expect;
  Status got = withRetries(
      [&](int) -> Status {
        RangeSink sink(t, onBytes);
        Status attempt =
            client.getObjectRange(key, sink, first + t.reached, last, {.cancel = options.cancel});
        // The recorded error is marked permanent here because withRetries would otherwise try
        // again.
        if (!attempt && t.consumer) return std::unexpected(permanentError(*t.consumer));
        if (!attempt && t.fatal) return std::unexpected(permanentError(*t.fatal));
        // A success that delivered too little becomes an ordinary error, so the next attempt
        // fetches the rest.
        if (attempt && t.reached != last - first + 1) {
          return std::unexpected(Error(absl::StrFormat(
              "下载的数据只有 %d 字节，请求的是 %d 字节", t.reached, last - first + 1)));
        }
        return attempt;
      },
      [&](int attempt, absl::Duration backoff, const Error& error) {
        printLog("warn",
                 absl::StrFormat("下载失败，准备重试（第 %d/3 次，%s 后从第 %d 字节继续）：%s",
                                 attempt, formatDurationText(backoff), first + t.reached,
                                 error.message()));
      },
      {.cancel = options.cancel});
  if (got) return *t.object;
  if (t.consumer) return std::unexpected(*t.consumer);
  // These may end the loop before the third attempt, so they go back without the text that speaks
  // of three.
  if (got.error().is(ErrorKind::Permanent) || got.error().is(ErrorKind::Cancelled)) {
    return std::unexpected(got.error());
  }
  return std::unexpected(Error::wrap("下载备份失败（已重试 3 次）：%w", got.error()));
}

}  // namespace ostrel
