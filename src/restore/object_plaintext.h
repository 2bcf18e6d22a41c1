#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cloud/cos_client.h"
#include "absl/time/time.h"
#include "cloud/range_download.h"
#include "cloud/transfer_progress.h"
#include "core/cancel.h"
#include "core/error.h"
#include "crypto/age_header.h"
#include "crypto/age_random_access.h"
#include "restore/backup_list.h"

namespace ostrel {

// Plaintext bytes [first, end).
struct ByteRange {
  int64_t first = 0;
  int64_t end = 0;
};

// The plaintext of a backup object, read by ranges without the rest of it:
// the object's own bytes, or for an encrypted backup its age payload, whose
// header is read from the object's start once and whose chunks are each
// authenticated before a byte of them is handed on (a chunk is the smallest
// piece fetched then). Every request is a ranged GET checked by
// downloadRange; all of them must see the same object (length, ETag).
class ObjectPlaintext {
 public:
  // The object's size comes from the listing, or a one-byte request when
  // the listing did not say. An encrypted backup needs `keys` (kind
  // NoMatchingKey when they do not open its header).
  static Result<std::unique_ptr<ObjectPlaintext>> open(const CosClient& client,
                                                       const StoredBackup& backup,
                                                       const AgeKeys* keys,
                                                       const CancelToken& cancel);

  int64_t size() const { return size_; }
  // Bytes of the object fetched so far, by every request.
  int64_t downloaded() const { return downloaded_; }

  // Reads `ranges` (each non-empty, inside size(), in increasing order and
  // not overlapping), handing each one's bytes in order to `onBytes` with the
  // range's index. Ranges whose object bytes meet or touch (for an
  // encrypted backup: share or touch a chunk) are fetched by one request.
  // An error of onBytes ends the reading and comes back unchanged. With a
  // `progressInterval`, "下载进度: ..." lines at level download, as the
  // whole object's download has them, count the bytes of these requests.
  using RangeBytes = std::function<Status(size_t range, std::span<const char> bytes)>;
  Status read(std::span<const ByteRange> ranges, const RangeBytes& onBytes,
              absl::Duration progressInterval = absl::ZeroDuration());

 private:
  ObjectPlaintext(const CosClient& client, std::string key, CancelToken cancel)
      : client_(client), key_(std::move(key)), cancel_(std::move(cancel)) {}
  // Object bytes [first, last] through downloadRange, counted.
  Status fetch(int64_t first, int64_t last,
               const std::function<Status(std::span<const char>)>& onBytes);
  // One request: the ranges [firstRange, endRange) of a read, object bytes
  // [first, last], from age chunk firstChunk on when encrypted.
  struct Request {
    size_t firstRange = 0;
    size_t endRange = 0;
    int64_t first = 0;
    int64_t last = 0;
    uint64_t firstChunk = 0;
  };
  class Spreader;
  std::vector<Request> plan(std::span<const ByteRange> ranges) const;
  Status readPlain(const Request& q, Spreader& spread);
  Status readSealed(const Request& q, Spreader& spread);

  const CosClient& client_;
  std::string key_;
  CancelToken cancel_;
  RangedObject object_;
  std::unique_ptr<AgeRandomAccess> age_;  // encrypted backups
  int64_t size_ = 0;
  int64_t downloaded_ = 0;
  ProgressCounter* progress_ = nullptr;  // during a read that counts
};

}  // namespace ostrel
