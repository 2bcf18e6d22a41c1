#include "cloud/stream_upload.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "cloud/cos_client.h"
#include "cloud/crc64.h"
#include "cloud/retry.h"
#include "cloud/stream_part.h"
#include "cloud/stream_parts.h"
#include "cloud/stream_progress.h"
#include "cloud/throttle.h"
#include "cloud/upload_internal.h"
#include "core/log.h"
#include "core/text.h"
#include "util/bounded_queue.h"
#include "util/environment.h"

namespace ostrel {
namespace {

using namespace upload_internal;

absl::Duration progressInterval() {
  return settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));
}

void warnPartRetry(int64_t number, int attempt, absl::Duration pause, const Error& err) {
  printLog("warn", absl::StrFormat("上传分块 %d 失败，准备重试（第 %d/3 次，%s 后重试）：%s", number,
                                   attempt, formatDurationText(pause), err.message()));
}

}  // namespace

class StreamUpload::Impl {
 public:
  Impl(const CosClient& client, std::string key, StreamUploadOptions options)
      : client_(client),
        key_(std::move(key)),
        options_(std::move(options)),
        cancel_(options_.upload.cancel),
        partsStop_(cancel_.child()),
        progress_(options_.sourceDone, options_.sourceTotal, uploaded_,
                  options_.interval ? *options_.interval : progressInterval()) {
    if (options_.upload.bytesPerSecond > 0) throttle_.emplace(options_.upload.bytesPerSecond);
  }

  ~Impl() {
    if (!ended_) abandon();
  }

  Status write(std::span<const char> data) {
    if (failed_.load()) return std::unexpected(failure());
    crc_ = crc64Update(crc_, data.data(), data.size());
    written_ += static_cast<int64_t>(data.size());
    while (!data.empty()) {
      const int64_t size = streamPartSizeAt(options_.partSize, nextNumber_);
      // A full part goes only when more follows: an archive that fits one
      // part exactly still goes up as one PUT.
      if (filling_ && filling_->size() == size) OSTREL_TRY(dispatch());
      if (!filling_) OSTREL_TRY(beginPart(size));
      const size_t n = std::min(static_cast<size_t>(size - filling_->size()), data.size());
      if (Status added = filling_->append(data.first(n)); !added) {
        fail(added.error(), /*spool=*/true);
        return added;
      }
      data = data.subspan(n);
    }
    tick();
    return ok();
  }

  Result<UploadReceipt> finish() {
    ended_ = true;
    if (failed_.load()) {
      stopParts();
      abort();
      return std::unexpected(finalError(failure()));
    }
    auto receipt = uploadId_.empty() ? putWhole() : completeParts();
    if (receipt) {
      progress_.finish();
      printLog("upload", "文件上传完成");
    }
    return receipt;
  }

  void abandon() {
    ended_ = true;
    failed_.store(true);
    partsStop_.cancel();
    stopParts();
    abort();
  }

  int64_t bytesSent() const { return uploaded_.load(std::memory_order_relaxed); }
  bool failed() const { return failed_.load(); }

 private:
  Error failure() {
    std::lock_guard lock(mutex_);
    return failure_ ? *failure_ : Error("上传已停止");
  }
  bool spoolFailure() const {
    std::lock_guard lock(mutex_);
    return spoolFailed_;
  }

  // `spool`: the failure is the spool file's, not a request's.
  void fail(Error error, bool spool = false) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) {
        failure_ = std::move(error);
        spoolFailed_ = spool;
      }
    }
    failed_.store(true);
    partsStop_.cancel();
    queue_.close();
    {
      std::lock_guard lock(slotMutex_);
    }
    slotFreed_.notify_all();
  }

  // The next part starts filling once one of the parts held at once is
  // free: waits while they all are still on their way.
  Status beginPart(int64_t size) {
    {
      std::unique_lock lock(slotMutex_);
      slotFreed_.wait(lock, [&] { return freeSlots_ > 0 || failed_.load(); });
      if (failed_.load()) return std::unexpected(failure());
      --freeSlots_;
    }
    if (options_.spoolDir.empty()) {
      // Held whole until COS has it: taken at once, never grown by copies.
      filling_.emplace(StreamPart::inMemory(nextNumber_, size));
      return ok();
    }
    auto spooled = StreamPart::spooled(nextNumber_, options_.spoolDir);
    if (!spooled) {
      freeSlot();
      fail(spooled.error(), /*spool=*/true);
      return std::unexpected(spooled.error());
    }
    filling_.emplace(std::move(*spooled));
    return ok();
  }

  void freeSlot() {
    {
      std::lock_guard lock(slotMutex_);
      ++freeSlots_;
    }
    slotFreed_.notify_one();
  }

  // The error a failed upload ends with: the cancellation's, once the run
  // was cancelled.
  Error finalError(Error cause) const {
    if (cancel_.cancelled() || cause.is(ErrorKind::Cancelled)) return cancelledError();
    // A part that could not be held (its spool file not made or written)
    // was never sent, so no attempt count belongs in the text.
    if (spoolFailure()) return Error::wrap("上传文件到 COS 失败：%w", std::move(cause));
    return finalUploadError(std::move(cause));
  }

  // Hands the full buffer to the sender, starting the multipart upload with
  // the first part.
  Status dispatch() {
    if (uploadId_.empty()) {
      auto initiated = initiateMultipartWithRetries(client_, key_, cancel_);
      if (!initiated) {
        fail(initiated.error());
        return std::unexpected(initiated.error());
      }
      uploadId_ = std::move(*initiated);
      sender_ = std::thread([this] { sendParts(); });
    }
    if (nextNumber_ > kStreamMaxParts) {
      Error tooMany(absl::StrFormat("归档超过 %d 个分块，无法完成分块上传", kStreamMaxParts));
      fail(tooMany);
      return std::unexpected(tooMany);
    }
    StreamPart part = std::move(*filling_);
    filling_.reset();
    ++nextNumber_;
    if (!queue_.push(std::move(part))) {
      freeSlot();
      return std::unexpected(failure());
    }
    return ok();
  }

  // On the sender's thread: every part in turn, until one fails for good.
  void sendParts() {
    while (std::optional<StreamPart> part = queue_.pop()) {
      Status sent = sendPart(*part);
      const int64_t number = part->number();
      // The part's memory or file goes here, once COS has it (or never will).
      part.reset();
      freeSlot();
      if (!sent) {
        fail(Error::wrap(absl::StrFormat("上传分块 %d 失败: %%w", number), sent.error()));
        return;
      }
    }
  }

  Status sendPart(const StreamPart& part) {
    int64_t counted = 0;
    const int64_t length = part.size();
    return withRetries(
        [&](int) -> Status {
          const std::unique_ptr<BodyReader> body = part.body(uploaded_, counted);
          TickingBody ticking(*body, progress_);
          Crc64Body checked(ticking);
          ThrottledBody capped(checked, throttle_ ? &*throttle_ : nullptr);
          auto answer =
              client_.uploadPart(key_, uploadId_, static_cast<int>(part.number()), capped, length,
                                 {.cancel = cancel_});
          tick();
          if (!answer) return std::unexpected(answer.error());
          OSTREL_TRY(checkCrc64(checked.crc(), answer->Crc64ecma));
          if (answer->ETag.empty()) return std::unexpected(Error("COS 没有返回分块的 ETag"));
          std::lock_guard lock(mutex_);
          parts_.push_back(CompletedPart{static_cast<int>(part.number()), answer->ETag});
          return ok();
        },
        [&](int attempt, absl::Duration pause, const Error& err) {
          warnPartRetry(part.number(), attempt, pause, err);
        },
        {.cancel = partsStop_});
  }

  // Once the sender has stopped, the parts it left (and the one filling)
  // go: nothing of them is left in memory or in the spool directory.
  void stopParts() {
    queue_.close();
    if (sender_.joinable()) sender_.join();
    while (queue_.pop()) {
    }
    if (failed_.load()) filling_.reset();
  }

  // The archive fits one part: one PUT from its memory or spool file.
  Result<UploadReceipt> putWhole() {
    int64_t counted = 0;
    std::optional<ObjectAnswer> answer;
    bool mayHaveLeftObject = false;
    if (!filling_) filling_.emplace(StreamPart::inMemory(1, 0));
    Status put = withRetries(
        [&](int) -> Status {
          const std::unique_ptr<BodyReader> body = filling_->body(uploaded_, counted);
          TickingBody ticking(*body, progress_);
          ThrottledBody capped(ticking, throttle_ ? &*throttle_ : nullptr);
          auto sent = client_.putObject(key_, capped, filling_->size(), {.cancel = cancel_});
          if (!sent) {
            if (mayHaveStored(sent.error())) mayHaveLeftObject = true;
            return std::unexpected(sent.error());
          }
          mayHaveLeftObject = true;
          OSTREL_TRY(checkCrc64(crc_, sent->Crc64ecma));
          answer = std::move(*sent);
          return ok();
        },
        warnUploadRetry, {.cancel = cancel_});
    // Its memory or spool file is no longer needed, whatever the outcome.
    filling_.reset();
    if (!put) {
      if (cancel_.cancelled()) return std::unexpected(cancelledError());
      if (mayHaveLeftObject && keepIfWhole(client_, key_, crc_, options_.upload.damagedObjectLeft)) {
        return UploadReceipt{crc_};
      }
      return std::unexpected(finalUploadError(put.error()));
    }
    return UploadReceipt{confirmedCrc64(crc_, answer->Crc64ecma)};
  }

  Result<UploadReceipt> completeParts() {
    if (filling_ && filling_->size() > 0) {
      if (Status last = dispatch(); !last) {
        stopParts();
        abort();
        return std::unexpected(finalError(failure()));
      }
    }
    stopParts();
    if (failed_.load()) {
      abort();
      return std::unexpected(finalError(failure()));
    }
    std::sort(parts_.begin(), parts_.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.PartNumber < b.PartNumber; });
    std::optional<ObjectAnswer> answer;
    bool mayHaveLeftObject = false;
    Status completed = withRetries(
        [&](int attempt) -> Status {
          auto done =
              client_.completeMultipartUpload(key_, uploadId_, parts_, {.cancel = cancel_});
          if (done) {
            answer = std::move(*done);
            return ok();
          }
          if (mayHaveStored(done.error())) mayHaveLeftObject = true;
          // An earlier Complete carried out whose answer was lost leaves no
          // upload to complete: the object tells whether it is whole.
          if (attempt > 1 && done.error().is(ErrorKind::NotFound)) mayHaveLeftObject = true;
          return std::unexpected(Error::wrap("完成分块上传失败: %w", done.error()));
        },
        warnUploadRetry, {.cancel = cancel_});
    if (!completed) {
      abort();
      if (cancel_.cancelled()) return std::unexpected(cancelledError());
      if (mayHaveLeftObject &&
          keepIfWhole(client_, key_, crc_, options_.upload.damagedObjectLeft)) {
        return UploadReceipt{crc_};
      }
      return std::unexpected(finalUploadError(completed.error()));
    }
    // COS gives the object's CRC with Complete only when every part had
    // one; HEAD may still know it.
    std::optional<std::string> crc = answer->Crc64ecma;
    if (!crc) {
      if (auto held = client_.headObject(key_, {.cancel = cancel_}); held) crc = held->Crc64ecma;
    }
    if (Status same = checkCrc64(crc_, crc); !same) {
      removeDamagedObject(client_, key_, CleanupDeadline(), true, options_.upload.damagedObjectLeft);
      return std::unexpected(finalUploadError(same.error()));
    }
    return UploadReceipt{confirmedCrc64(crc_, crc)};
  }

  // Tells COS to drop the parts, within the clean-up's own bound (one short
  // attempt after a cancel), not cancelled by the run's token. Its failure
  // is only logged: the upload's own error is what the caller must see.
  void abort() {
    if (uploadId_.empty() || aborted_) return;
    aborted_ = true;
    abortMultipartParts(client_, key_, uploadId_, cancel_.cancelled());
  }

  void tick() { progress_.tick(); }

  const CosClient& client_;
  const std::string key_;
  const StreamUploadOptions options_;
  std::optional<Throttle> throttle_;
  const CancelToken cancel_;     // the run's
  const CancelToken partsStop_;  // the parts': the run's, or a part failed for good

  // The archive's side.
  std::optional<StreamPart> filling_;
  int64_t nextNumber_ = 1;
  uint64_t crc_ = 0;
  int64_t written_ = 0;
  std::string uploadId_;
  bool ended_ = false;
  bool aborted_ = false;

  // Between the two.
  const int partsAtOnce_ = std::max(options_.partsAtOnce, 2);
  BoundedQueue<StreamPart> queue_{static_cast<size_t>(partsAtOnce_)};
  std::mutex slotMutex_;  // guards freeSlots_
  std::condition_variable slotFreed_;
  int freeSlots_ = partsAtOnce_;
  std::thread sender_;
  std::atomic<bool> failed_{false};
  bool spoolFailed_ = false;  // guarded by mutex_: the first failure was the spool file's
  mutable std::mutex mutex_;  // guards failure_, spoolFailed_ and parts_
  std::optional<Error> failure_;
  std::vector<CompletedPart> parts_;
  std::atomic<int64_t> uploaded_{0};

  StreamProgress progress_;
};

StreamUpload::StreamUpload(const CosClient& client, std::string key, StreamUploadOptions options)
    : impl_(std::make_unique<Impl>(client, std::move(key), std::move(options))) {}
StreamUpload::~StreamUpload() = default;
Status StreamUpload::write(std::span<const char> data) { return impl_->write(data); }
Result<UploadReceipt> StreamUpload::finish() { return impl_->finish(); }
void StreamUpload::abandon() { impl_->abandon(); }
int64_t StreamUpload::bytesSent() const { return impl_->bytesSent(); }
bool StreamUpload::failed() const { return impl_->failed(); }

}  // namespace ostrel
