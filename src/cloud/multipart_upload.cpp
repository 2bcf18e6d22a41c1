// The multipart upload of an archive above the single-request limit:
// Initiate, up to four Upload Part requests at once, Complete; Abort when the
// upload fails for good.

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "cloud/cos_client.h"
#include "cloud/crc64.h"
#include "cloud/part_body.h"
#include "cloud/retry.h"
#include "cloud/upload.h"
#include "cloud/upload_internal.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "util/thread_group.h"

namespace ostrel::upload_internal {
namespace {

class MultipartRun {
 public:
  MultipartRun(const CosClient& client, const std::string& key, int fd, int64_t size,
               const UploadPlan& plan, absl::Duration interval, Throttle* throttle,
               const DamagedObjectFn& damagedLeft, const CancelToken& cancel)
      : client_(client),
        key_(key),
        fd_(fd),
        size_(size),
        plan_(plan),
        progress_(ProgressPacer(size, interval, FirstLine::AtFirstBytes, uploadProgressPrinter())),
        counted_(static_cast<size_t>(plan.partCount), 0),
        parts_(static_cast<size_t>(plan.partCount)),
        crcs_(static_cast<size_t>(plan.partCount)),
        throttle_(throttle),
        damagedLeft_(damagedLeft),
        cancel_(cancel),
        partsStop_(cancel.child()) {}

  Result<UploadReceipt> run();

 private:
  int64_t partLength(int64_t index) const {
    return std::min(plan_.partSize, size_ - index * plan_.partSize);
  }
  Status sendParts();
  void worker();
  Status sendPart(int64_t index);
  Result<UploadReceipt> complete();
  void abort();

  const CosClient& client_;
  const std::string& key_;
  const int fd_;
  const int64_t size_;
  const UploadPlan plan_;
  std::string uploadId_;
  ProgressCounter progress_;      // of every part's bytes together
  std::vector<int64_t> counted_;  // of each part, the most bytes an attempt has read
  std::vector<CompletedPart> parts_;
  std::vector<uint64_t> crcs_;
  Throttle* const throttle_;  // shared by the parts in flight; may be null
  const DamagedObjectFn& damagedLeft_;
  // The run's token ends every request; partsStop_ also ends the parts'
  // retries once one part has failed for good.
  const CancelToken cancel_;
  const CancelToken partsStop_;
  std::atomic<int64_t> next_{0};
  std::mutex mutex_;
  std::optional<Error> failure_;  // the first part that failed for good
};

Result<UploadReceipt> MultipartRun::run() {
  auto initiated = initiateMultipartWithRetries(client_, key_, cancel_);
  if (!initiated) {
    // An Initiate cut short may still have opened an upload: it is old
    // enough to be aborted by a later run's sweep after a day.
    if (initiated.error().is(ErrorKind::Cancelled)) return std::unexpected(initiated.error());
    return std::unexpected(finalUploadError(initiated.error()));
  }
  uploadId_ = std::move(*initiated);

  if (Status sent = sendParts(); !sent) {
    abort();
    if (cancel_.cancelled()) return std::unexpected(cancelledError());
    return std::unexpected(finalUploadError(sent.error()));
  }
  return complete();
}

Status MultipartRun::sendParts() {
  const int workers = static_cast<int>(std::min<int64_t>(kPartsInFlight, plan_.partCount));
  {
    // Threads the system refuses leave their share to those started; with
    // none, this thread sends the parts.
    ThreadGroup threads;
    for (int i = 0; i < workers; ++i) {
      if (threads.start([this] { worker(); })) break;
    }
    if (threads.size() == 0) worker();
  }
  if (failure_) return std::unexpected(*failure_);
  return ok();
}

void MultipartRun::worker() {
  while (!partsStop_.cancelled()) {
    const int64_t index = next_.fetch_add(1);
    if (index >= plan_.partCount) return;
    if (Status sent = sendPart(index); !sent) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = sent.error();
      partsStop_.cancel();
      return;
    }
  }
}

Status MultipartRun::sendPart(int64_t index) {
  const int number = static_cast<int>(index + 1);
  const int64_t offset = index * plan_.partSize;
  const int64_t length = partLength(index);
  const size_t at = static_cast<size_t>(index);
  Status sent = withRetries(
      [&](int) -> Status {
        PartBody body(fd_, offset, length, index + 1 == plan_.partCount, progress_, counted_[at]);
        Crc64Body checked(body);
        ThrottledBody capped(checked, throttle_);
        auto answer =
            client_.uploadPart(key_, uploadId_, number, capped, length, {.cancel = cancel_});
        if (!answer) return std::unexpected(answer.error());
        OSTREL_TRY(checkCrc64(checked.crc(), answer->Crc64ecma));
        if (answer->ETag.empty()) return std::unexpected(Error("COS 没有返回分块的 ETag"));
        parts_[at] = CompletedPart{number, answer->ETag};
        crcs_[at] = checked.crc();
        return ok();
      },
      [&](int attempt, absl::Duration backoff, const Error& err) {
        printLog("warn",
                 absl::StrFormat("上传分块 %d 失败，准备重试（第 %d/3 次，%s 后重试）：%s", number,
                                 attempt, formatDurationText(backoff), err.message()));
      },
      {.cancel = partsStop_});
  if (!sent) {
    return std::unexpected(
        Error::wrap(absl::StrFormat("上传分块 %d 失败: %%w", number), sent.error()));
  }
  return ok();
}

Result<UploadReceipt> MultipartRun::complete() {
  // The whole object's CRC from the parts' CRCs, without reading the file again.
  uint64_t crc = crcs_[0];
  for (size_t i = 1; i < crcs_.size(); ++i) {
    crc = crc64Combine(crc, crcs_[i], partLength(static_cast<int64_t>(i)));
  }

  std::optional<ObjectAnswer> answer;
  bool mayHaveLeftObject = false;  // a Complete may have made the object
  Status completed = withRetries(
      [&](int attempt) -> Status {
        auto done = client_.completeMultipartUpload(key_, uploadId_, parts_, {.cancel = cancel_});
        if (!done && mayHaveStored(done.error())) mayHaveLeftObject = true;
        if (done) {
          answer = std::move(*done);
          return ok();
        }
        // An earlier Complete that COS carried out but whose answer was lost
        // leaves no upload to complete: the object tells whether it is whole.
        if (attempt > 1 && done.error().is(ErrorKind::NotFound)) {
          if (auto held = client_.headObject(key_, {.cancel = cancel_});
              held && held->Crc64ecma && checkCrc64(crc, held->Crc64ecma)) {
            printLog("upload", absl::StrFormat("COS 上的文件与本地归档的 CRC64 一致: %s", key_));
            answer = std::move(*held);
            return ok();
          }
        }
        return std::unexpected(Error::wrap("完成分块上传失败: %w", done.error()));
      },
      warnUploadRetry, {.cancel = cancel_});
  if (!completed) {
    abort();
    if (cancel_.cancelled()) return std::unexpected(cancelledError());
    // A Complete whose answer was lost may have made the object, whole or not.
    if (mayHaveLeftObject && keepIfWhole(client_, key_, crc, damagedLeft_)) {
      printLog("upload", "文件上传完成");
      return UploadReceipt{crc};
    }
    return std::unexpected(finalUploadError(completed.error()));
  }

  // The object now exists; a mismatch means the bucket holds other bytes
  // than the archive, so the upload has failed and the object goes.
  if (Status same = checkCrc64(crc, answer->Crc64ecma); !same) {
    removeDamagedObject(client_, key_, CleanupDeadline(), true, damagedLeft_);
    return std::unexpected(finalUploadError(same.error()));
  }
  printLog("upload", "文件上传完成");
  return UploadReceipt{confirmedCrc64(crc, answer->Crc64ecma)};
}

// Tells COS to drop the parts (abortMultipartParts).
void MultipartRun::abort() { abortMultipartParts(client_, key_, uploadId_, cancel_.cancelled()); }

}  // namespace

Result<UploadReceipt> uploadMultipart(const CosClient& client, const std::string& localFile,
                                      const std::string& cosPath, int64_t size,
                                      const UploadPlan& plan, absl::Duration interval,
                                      Throttle* throttle, const DamagedObjectFn& damagedLeft,
                                      const CancelToken& cancel) {
  auto file = openFile(localFile, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(Error::wrap("打开本地文件失败: %w", file.error()));
  MultipartRun run(client, cosPath, file->get(), size, plan, interval, throttle, damagedLeft,
                   cancel);
  return run.run();
}

}  // namespace ostrel::upload_internal
