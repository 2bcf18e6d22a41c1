#pragma once

// A run's archive uploaded while it is written: the archiver's output goes
// straight into a COS multipart upload, nothing of it in tmp/.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/cos_client.h"
#include "cloud/stream_upload.h"
#include "cloud/upload.h"
#include "core/config.h"
#include "core/error.h"
#include "crypto/byte_sink.h"
#include "engine/archive.h"

namespace ostrel {

// How a run writes its archive.
enum class ArchiveMode {
  File,    // into tmp/, then uploaded
  Stream,  // uploaded as it is written
};

// The mode for `backup`'s `stream` setting once the size pass is done:
// true streams, false writes the file; unset writes the file unless
// `roomForFile` failed (the disk is short), which then streams with the
// warning "磁盘空间不足以存放归档，改为边压缩边上传". With false a short disk
// fails the run with `roomForFile`'s error, as it always did.
Result<ArchiveMode> chooseArchiveMode(const BackupConfig& backup, const Status& roomForFile);

// The upload side of a streamed archive, for one run.
class ArchiveStream {
 public:
  // `fileWorkers`: the compression workers the file mode would use, the
  // most the stream's plan may give.
  ArchiveStream(const CosClient& client, std::string key, UploadOptions options, int fileWorkers)
      : client_(client),
        key_(std::move(key)),
        options_(std::move(options)),
        fileWorkers_(fileWorkers) {}

  // Before the first byte: chooses the part size for `sourceBytes` of
  // content (failing when no multipart upload could hold the archive) and
  // how the memory budget holds the parts (planStreamedCompression: in
  // memory, or spooled to tmp/, with the compression's workers for what is
  // left), logs "开始边压缩边上传: <source> → <key>" and returns the
  // archive's target.
  Result<ArchiveTarget> start(const std::string& source, int64_t sourceBytes);

  // After the archive ended: completes the upload (see StreamUpload).
  Result<UploadReceipt> finish();
  // The archive failed or the run was cancelled: the upload is aborted.
  void abandon();
  // Whether the upload itself failed (and so ended the archive).
  bool failed() const { return upload_ && upload_->failed(); }
  bool started() const { return upload_.has_value(); }

 private:
  // The archiver's end of the upload: close() is the archive's end, which
  // the run completes itself.
  class Sink final : public ByteSink {
   public:
    explicit Sink(StreamUpload& upload) : upload_(upload) {}
    Status write(std::span<const char> data) override { return upload_.write(data); }
    Status close() override { return ok(); }

   private:
    StreamUpload& upload_;
  };

  const CosClient& client_;
  std::string key_;
  UploadOptions options_;
  int fileWorkers_;
  std::atomic<int64_t> contentBytes_{0};
  std::optional<StreamUpload> upload_;
  std::optional<Sink> sink_;
};

}  // namespace ostrel
