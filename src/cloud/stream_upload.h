#pragma once

// The upload of an archive while it is written: its compressed bytes come
// in through write(), full parts go up as Upload Part on a thread of their
// own while the next one fills, and finish() completes the object. Nothing
// of the archive is written to disk but the parts a spool directory is given
// for, each removed once COS has it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "absl/time/time.h"
#include "cloud/upload.h"
#include "core/error.h"

namespace ostrel {

class CosClient;

struct StreamUploadOptions {
  int64_t partSize = 0;  // parts 1 to 9,000 (streamPartSize); doubled beyond
  UploadOptions upload;  // the cap and the damaged-object note
  // Between progress lines; unset: PROGRESS_INTERVAL's, as every upload.
  std::optional<absl::Duration> interval;
  // The source bytes read so far, of `sourceTotal`, for the progress lines'
  // percentage and estimate; read from any thread.
  const std::atomic<int64_t>* sourceDone = nullptr;
  int64_t sourceTotal = 0;
  // Parts held at once, from the first byte of the one filling until COS
  // has it: in memory, or where `spoolDir` is set, in files there.
  int partsAtOnce = 3;
  std::string spoolDir;
};

class StreamUpload {
 public:
  StreamUpload(const CosClient& client, std::string key, StreamUploadOptions options);
  // An upload neither finished nor abandoned is abandoned.
  ~StreamUpload();
  StreamUpload(const StreamUpload&) = delete;
  StreamUpload& operator=(const StreamUpload&) = delete;

  // Takes the next bytes of the archive. Waits while the parts in memory
  // wait for COS; fails once a part failed for good (or the run was
  // cancelled), and from then on.
  Status write(std::span<const char> data);

  // The archive has ended: sends what is left (the whole archive as one PUT
  // when it is smaller than one part), completes the upload and checks the
  // object's CRC-64 against every byte written. A final failure aborts the
  // upload and removes an object that is not the archive.
  Result<UploadReceipt> finish();

  // The archive failed or the run was cancelled: the parts stop and the
  // multipart upload is aborted, so that the bucket holds nothing of it.
  void abandon();

  // Bytes sent so far.
  int64_t bytesSent() const;
  // A part failed for good (or the run was cancelled): write() fails, and
  // finish() aborts and returns the upload's error.
  bool failed() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
