#pragma once

// Pieces of the upload that tests and benchmarks reach directly. The program
// itself calls uploadToCOS, and a restore's download takes the same progress
// interval from here.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "cloud/request_limits.h"
#include "cloud/throttle.h"
#include "cloud/transfer_progress.h"
#include "cloud/upload.h"
#include "core/error.h"

namespace ostrel::upload_internal {

// The interval between progress lines for a PROGRESS_INTERVAL value (nullopt:
// unset). Logs the warning for an unusable value and falls back to 1s.
absl::Duration settleProgressInterval(std::optional<std::string_view> value);

// The upload's progress printer: "进度: ..." lines at level upload.
ProgressPrinter uploadProgressPrinter();
// The same printer, handed the figures one by one (a progressReader's onTick).
void printProgress(int64_t read, int64_t total, int64_t rate, absl::Duration eta);

// The clean-up after an upload that failed for good (the HEAD and DELETE of
// an object an attempt may have left, the Abort of a multipart upload) is
// bounded on its own, whatever the transport's limits: each request at most
// kCleanupRequestTimeout, all of them together at most kCleanupBudget.
inline constexpr absl::Duration kCleanupRequestTimeout = absl::Seconds(10);
inline constexpr absl::Duration kCleanupBudget = absl::Seconds(18);
// After a cancelled upload the Abort is one attempt of at most this long.
inline constexpr absl::Duration kCancelledAbortTimeout = absl::Seconds(3);

// A deadline shared by the clean-up requests of one upload.
class CleanupDeadline {
 public:
  explicit CleanupDeadline(absl::Duration budget = kCleanupBudget)
      : end_(std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(budget)) {}
  // The limits of the next request: `most`, or what is left when that is
  // less (in tenths of a second, at least one; the moments since the
  // deadline was set do not count).
  RequestLimits next(absl::Duration most = kCleanupRequestTimeout) const {
    const absl::Duration rest = left();
    if (rest >= most - absl::Milliseconds(50)) return RequestLimits{.timeout = most};
    const absl::Duration tenths = absl::Floor(rest, absl::Milliseconds(100));
    return RequestLimits{.timeout = std::max(absl::Milliseconds(100), tenths)};
  }
  bool spent() const { return left() <= absl::ZeroDuration(); }

 private:
  absl::Duration left() const { return absl::FromChrono(end_ - std::chrono::steady_clock::now()); }
  std::chrono::steady_clock::time_point end_;
};

// Deletes the object under `key` that COS stored with other bytes than were
// sent (or that could not be checked: `checked` false), so that nothing
// keeps it as a backup. Logs one warn line either way; a failed delete is
// only logged, the upload's own error is what counts, and `left` (when set)
// is told the key.
void removeDamagedObject(const CosClient& client, const std::string& key,
                         const CleanupDeadline& deadline, bool checked = true,
                         const DamagedObjectFn& left = nullptr);

// Tells COS to drop the parts of the multipart upload `uploadId` of `key`:
// three attempts while the clean-up's time lasts, or one short attempt
// after a cancel (`cancelled`). Not cancelled by the run's token; a failure
// is only logged, the upload's own error is what the caller must see.
void abortMultipartParts(const CosClient& client, const std::string& key,
                         const std::string& uploadId, bool cancelled);

// Starts a multipart upload of `key` with the upload's retries and warning
// lines; the upload ID, or "初始化分块上传失败: <why>" after the last attempt
// (a cancelled token's error as it is).
Result<std::string> initiateMultipartWithRetries(const CosClient& client, const std::string& key,
                                                 const CancelToken& cancel);

// Whether COS may have stored something for a request that failed with
// `error`: it answered success (with other bytes than were sent), or no
// answer came at all. An error status from COS means nothing was stored.
bool mayHaveStored(const Error& error);

// After an upload failed for good, having sent the whole archive (CRC-64
// `crc`) at least once where mayHaveStored: COS may hold it anyway (an
// answer lost on the way) or hold other bytes. HEAD tells. True when the
// object under `key` is the archive, which makes the upload a success;
// otherwise an object there, or one that could not be checked ("无法检查
// COS 上的文件: <key>"), is deleted (removeDamagedObject, with `left`) and
// the answer is false. Within `deadline`.
bool keepIfWhole(const CosClient& client, const std::string& key, uint64_t crc,
                 const DamagedObjectFn& left = nullptr,
                 const CleanupDeadline& deadline = CleanupDeadline());

// The warning of a failed upload attempt 1 or 2:
// "上传失败，准备重试（第 1/3 次，500ms 后重试）：<error>".
void warnUploadRetry(int attempt, absl::Duration pause, const Error& error);
// "上传文件到 COS 失败（已重试 3 次）：<cause>"
Error finalUploadError(Error cause);

// The sizes that decide how a file goes up.
struct UploadLimits {
  int64_t maxSinglePut = 0;  // a larger file goes multipart
  int64_t partSize = 0;      // the least part size
};

// kMaxSinglePut and kPartSize, or what the two test variables put in their
// place (nullopt: unset).
UploadLimits uploadLimits(std::optional<std::string_view> threshold,
                          std::optional<std::string_view> partSize);

struct UploadPlan {
  bool multipart = false;
  int64_t partSize = 0;   // multipart: every part but the last
  int64_t partCount = 0;  // multipart: 1 to kMaxParts
};

// Decided from the size alone.
UploadPlan planUpload(int64_t size, const UploadLimits& limits);

// The multipart upload of an inspected file of `size` bytes; every part
// draws from `throttle` when there is one.
Result<UploadReceipt> uploadMultipart(const CosClient& client, const std::string& localFile,
                                      const std::string& cosPath, int64_t size,
                                      const UploadPlan& plan, absl::Duration interval,
                                      Throttle* throttle = nullptr,
                                      const DamagedObjectFn& damagedLeft = nullptr,
                                      const CancelToken& cancel = {});

}  // namespace ostrel::upload_internal
