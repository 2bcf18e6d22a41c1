#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "absl/time/time.h"
#include "cloud/body.h"
#include "cloud/transfer_progress.h"
#include "core/error.h"

namespace ostrel {

// Called with the bytes delivered so far, the expected total, the rate in
// bytes per second since the previous call and the estimated time left.
using ProgressTick =
    std::function<void(int64_t read, int64_t total, int64_t rate, absl::Duration eta)>;

// Stands between an open file and the COS client: hands the file's bytes on
// and counts them, so that progress is reported on the first read, then at
// most once per `interval` while bytes move, and on the read that meets the
// end of a complete file. One instance per upload attempt, read by one
// thread at a time.
//
// The body it delivers is exactly `total` bytes or it fails: a file that
// ends early or holds more than `total` bytes gives an error instead of an
// end of data, so a changed file can never be stored as a short or cut-off
// object.
struct progressReader {
  progressReader(int r, int64_t total, absl::Duration interval, ProgressTick onTick);

  int r = -1;             // the open file (not owned)
  int64_t total = 0;      // bytes expected
  int64_t read = 0;       // bytes delivered so far
  bool finished = false;  // the end of the data has been reported
  ProgressCounter progress;

  // Reads up to len bytes into b. After the end has been reported it only
  // answers end of data, without touching the file.
  Result<BodyReader::Chunk> Read(char* b, size_t len);
};

// `onTick` may be empty.
progressReader newProgressReader(int r, int64_t total, absl::Duration interval,
                                 ProgressTick onTick);

// Lets the COS client pull a request body through a progressReader.
class ProgressBody final : public BodyReader {
 public:
  explicit ProgressBody(progressReader& reader) : reader_(reader) {}
  Result<Chunk> read(char* buf, size_t len) override { return reader_.Read(buf, len); }

 private:
  progressReader& reader_;
};

}  // namespace ostrel
