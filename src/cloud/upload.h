#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel {

class CosClient;

// COS stores at most 5 GiB with one PUT Object; a larger archive goes up as a
// multipart upload.
inline constexpr int64_t kMaxSinglePut = int64_t{5} << 30;
// Parts are at least this big, and grow so that no upload needs more than
// kMaxParts of them.
inline constexpr int64_t kPartSize = int64_t{16} << 20;
inline constexpr int64_t kMaxParts = 10000;
// Parts sent at once.
inline constexpr int kPartsInFlight = 4;

// For tests only, two environment variables lower the two sizes above (they
// are not settings and are read nowhere else):
//   OSTREL_TEST_MULTIPART_THRESHOLD  bytes; an archive larger than this goes multipart
//   OSTREL_TEST_PART_SIZE            bytes, at least 1 MiB (a smaller value counts as 1 MiB)
// A value that is not a whole number of bytes is ignored.

// What COS confirmed of a finished upload.
struct UploadReceipt {
  // The object's CRC-64 (ECMA) as COS answered it, equal to the bytes sent;
  // none when COS answered without one.
  std::optional<uint64_t> crc64;
};

// Told the key of an object that the upload found damaged (other bytes than
// were sent) or could not check, and then failed to delete: it stays in the
// bucket under a backup's name until it is deleted.
using DamagedObjectFn = std::function<void(const std::string& key)>;

struct UploadOptions {
  // The most bytes per second all requests of the upload send together;
  // 0: no cap.
  int64_t bytesPerSecond = 0;
  DamagedObjectFn damagedObjectLeft;  // may be empty
  // The run's cancellation: the transfer in flight ends at once, no attempt
  // follows, and the upload fails with an error of kind Cancelled (a
  // multipart upload is aborted first, with a short limit of its own).
  CancelToken cancel;
  // The interval between progress lines when the caller has settled it
  // (progressIntervalFromEnvironment); none: settled here.
  std::optional<absl::Duration> progressInterval;
};

// Uploads a local file under `cosPath` with progress lines and at most three
// attempts (pauses 500ms and 1s between them). Every answer's CRC-64 is
// checked against the bytes sent. Above the single-request limit the file
// goes up in parts, four at a time, each with its own three attempts.
Result<UploadReceipt> uploadToCOS(const CosClient& client, const std::string& localFile,
                   const std::string& cosPath, const UploadOptions& options = {});

}  // namespace ostrel
