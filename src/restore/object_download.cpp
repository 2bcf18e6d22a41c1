/*
 * Downloads one object into a pipe, resuming after a failed attempt at the first byte not yet
 * handed on. downloadObject keeps one Transfer for all attempts and gives each a new AttemptSink;
 * start checks the answer's headers, and write passes the body on while it extends the checksum.
 * verdict then compares length and CRC-64, and the pipe is closed with the outcome. Bytes reach
 * the reader before that verdict, so they count as proven only once the pipe has closed without an
 * error.
 */
#include "restore/object_download.h"

#include <optional>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "cloud/crc64.h"
#include "cloud/range_download.h"
#include "cloud/retry.h"
#include "cloud/transfer_progress.h"
#include "cloud/upload_internal.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel {
namespace {


std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string(absl::StripAsciiWhitespace(*v));
}

// What the attempts of one download share.
struct Transfer {
  Transfer(BytePipe& pipe, absl::Duration every) : out(pipe), interval(every) {}

  BytePipe& out;
  absl::Duration interval;

  bool known = false;  // the first answer has named the object
  int64_t total = 0;
  std::optional<std::string> crcText;  // the object's CRC-64 as COS named it
  std::string etag;

  // Moves only forward: the next attempt asks from here, and crc covers exactly these bytes, from
  // the object's first on.
  int64_t reached = 0;  // bytes handed on
  uint64_t crc = 0;     // of those bytes

  std::optional<Error> fatal;  // retrying cannot help
  bool abandoned = false;      // the consumer stopped reading

  std::optional<ProgressCounter> progress;  // from the first answer on
};

ProgressPrinter downloadProgressPrinter() {
  return ProgressPrinter("download", transferFormat("下载进度"));
}

// Takes one attempt's answer.
class AttemptSink final : public BodyWriter {
 public:
  AttemptSink(Transfer& t, int64_t from) : t_(t), from_(from) {}

  Status start(const ObjectHead& head) override {
    int64_t total = 0;
    if (head.Status == 206) {
      auto range = parseContentRange(head.ContentRange);
      // The part must begin where the last attempt stopped and run to the object's last byte: from
      // 100 of 1000, only 100-999/1000 will do.
      if (!range || range->first != from_ || range->last != range->total - 1) {
        return fail(Error(absl::StrFormat("COS 答复的范围 \"%s\" 不是请求的第 %d 字节起的部分",
                                          head.ContentRange, from_)));
      }
      total = range->total;
    } else if (head.Status == 200) {
      if (head.ContentLength < 0) return fail(Error("COS 的答复没有给出对象长度"));
      total = head.ContentLength;
      skip_ = from_;  // the whole object again: what was handed on already is skipped
    } else {
      return fail(Error(absl::StrFormat("COS 答复了意外的状态 %d", head.Status)));
    }
    const std::optional<std::string> crcText = trimmed(head.Crc64ecma);
    if (t_.known) {
      // A piece of another version must not be joined to what was handed on. A CRC-64 present in
      // one answer and absent in the other counts as a change; ETags are compared only when both
      // answers have one.
      if (total != t_.total || crcText != t_.crcText ||
          (!head.ETag.empty() && !t_.etag.empty() && head.ETag != t_.etag)) {
        return fail(Error("备份在下载过程中被改变（长度、CRC64 或 ETag 与开始时不同）"));
      }
    } else {
      t_.known = true;
      t_.total = total;
      t_.crcText = crcText;
      t_.etag = head.ETag;
      t_.progress.emplace(
          ProgressPacer(total, t_.interval, FirstLine::AtFirstBytes, downloadProgressPrinter()));
    }
    // This attempt's progress starts with its first piece; an empty object
    // has no piece and gets its only line now.
    t_.progress->restart();
    if (t_.total == 0) t_.progress->add(0);
    return ok();
  }

  Status write(std::span<const char> data) override {
    // With 300 bytes to skip, a first piece of 200 is dropped whole and the next loses its first
    // 100. Skipped bytes are already in crc and reached and must not be counted again.
    if (skip_ > 0) {
      const size_t dropped = static_cast<size_t>(std::min<int64_t>(skip_, data.size()));
      data = data.subspan(dropped);
      skip_ -= static_cast<int64_t>(dropped);
      if (data.empty()) return ok();
    }
    // Tested before the push, so the reader gets no more than the object's length.
    if (t_.reached + static_cast<int64_t>(data.size()) > t_.total) {
      return fail(Error(absl::StrFormat("COS 发来的数据超过对象长度 %d 字节", t_.total)));
    }
    t_.crc = crc64Update(t_.crc, data.data(), data.size());
    t_.reached += static_cast<int64_t>(data.size());
    if (!t_.out.push(std::string(data.data(), data.size()))) {
      t_.abandoned = true;
      return std::unexpected(Error("下载已停止"));
    }
    t_.progress->add(static_cast<int64_t>(data.size()));
    return ok();
  }

 private:
  Status fail(Error e) {
    // Kept in the Transfer, where downloadObject looks to tell this from a failure worth retrying.
    t_.fatal = e;
    return std::unexpected(std::move(e));
  }

  Transfer& t_;
  const int64_t from_;
  int64_t skip_ = 0;
};

Result<DownloadReceipt> verdict(Transfer& t) {
  if (t.reached != t.total) {
    return std::unexpected(Error(
        absl::StrFormat("下载的数据只有 %d 字节，对象有 %d 字节", t.reached, t.total)));
  }
  if (!t.crcText) {
    return std::unexpected(
        Error("COS 没有给出对象的 CRC64 (x-cos-hash-crc64ecma)，无法证明下载的数据完整"));
  }
  uint64_t stored = 0;
  // The CRC-64 is read as a decimal number; text that does not parse as one fails like a mismatch.
  if (!absl::SimpleAtoi(*t.crcText, &stored) || stored != t.crc) {
    return std::unexpected(Error(absl::StrFormat(
        "CRC64 校验失败: 下载的数据为 %d，COS 记录的是 %s", t.crc, *t.crcText)));
  }
  return DownloadReceipt{t.total};
}

}  // namespace

Result<DownloadReceipt> downloadObject(const CosClient& client, const std::string& key,
                                       BytePipe& out, absl::Duration interval,
                                       const CancelToken& cancel) {
  Transfer t(out, interval);
  Status got = withRetries(
      [&](int) -> Status {
        // A new sink for each attempt takes the current resume point and starts with nothing to
        // skip.
        AttemptSink sink(t, t.reached);
        Status attempt = client.getObject(key, sink, t.reached, {.cancel = cancel});
        // The consumer gone, or an answer that shows another object or
        // damaged bytes: trying again cannot help.
        if (!attempt && t.abandoned) return std::unexpected(permanentError(attempt.error()));
        if (!attempt && t.fatal) return std::unexpected(permanentError(*t.fatal));
        return attempt;
      },
      [&](int attempt, absl::Duration backoff, const Error& error) {
        printLog("warn",
                 absl::StrFormat("下载失败，准备重试（第 %d/3 次，%s 后从第 %d 字节继续）：%s",
                                 attempt, formatDurationText(backoff), t.reached, error.message()));
      },
      {.cancel = cancel});
  Result<DownloadReceipt> result = std::unexpected(Error(""));
  if (got) {
    result = verdict(t);
  } else if (got.error().is(ErrorKind::Permanent) || got.error().is(ErrorKind::Cancelled)) {
    // These errors go out as they are, without the words about three retries.
    result = std::unexpected(got.error());
  } else {
    result = std::unexpected(Error::wrap("下载备份失败（已重试 3 次）：%w", got.error()));
  }
  // Reached on success and failure alike, so the reader is not left waiting for more bytes. It
  // gets the same error as the caller.
  out.close(result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

}  // namespace ostrel
