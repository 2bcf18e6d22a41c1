#pragma once

// Pieces of the upload that tests and benchmarks reach directly. The program
// itself calls uploadToCOS, and a restore's download takes the same progress
// interval and retry pauses from here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "cloud/upload.h"
#include "core/error.h"

namespace ostrel::upload_internal {

// The interval between progress lines for a PROGRESS_INTERVAL value (nullopt:
// unset). Logs the warning for an unusable value and falls back to 1s.
absl::Duration settleProgressInterval(std::optional<std::string_view> value);

// The progress printer: logs one "进度: ..." line at level upload.
void printProgress(int64_t read, int64_t total, int64_t rate, absl::Duration eta);

// Replaces the pause between upload attempts, for tests only: the warning
// still names the real pause, the function receives it instead of sleeping.
// An empty function restores the real sleep.
void setRetryPauseForTesting(std::function<void(absl::Duration)> pause);

// Deletes the object under `key` that COS stored with other bytes than were
// sent, so that nothing keeps it as a backup. Logs one warn line either way;
// a failed delete is only logged, the upload's own error is what counts.
void removeDamagedObject(const CosClient& client, const std::string& key);

// The pause after failed attempt 1 or 2 (500ms, 1s), and taking it.
absl::Duration retryBackoff(int attempt);
void pauseBeforeRetry(absl::Duration d);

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

// The multipart upload of an inspected file of `size` bytes.
Result<UploadReceipt> uploadMultipart(const CosClient& client, const std::string& localFile,
                       const std::string& cosPath, int64_t size, const UploadPlan& plan,
                       absl::Duration interval);

}  // namespace ostrel::upload_internal
