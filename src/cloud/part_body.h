#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/body.h"
#include "cloud/transfer_progress.h"
#include "core/error.h"

namespace ostrel {

// The body of one Upload Part: `length` bytes of the file from `offset`, read
// with pread in the pieces the transport asks for (never the whole part in
// memory). A file that ends early fails the part; the last part also checks
// that the file ends where it did when the upload began.
//
// Its bytes go to the upload's one counter, beyond `counted`: the most bytes
// any attempt of this part has read so far (updated here). A part that is
// sent again so does not count twice, and the lines only rise.
class PartBody final : public BodyReader {
 public:
  PartBody(int fd, int64_t offset, int64_t length, bool lastPart, ProgressCounter& progress,
           int64_t& counted);
  Result<Chunk> read(char* buf, size_t len) override;
  // Progress counts each part's bytes once, however often they are read.
  bool rewind() override {
    read_ = 0;
    ended_ = false;
    return true;
  }

 private:
  int fd_;
  int64_t offset_;
  int64_t length_;
  bool lastPart_;
  ProgressCounter& progress_;
  int64_t& counted_;
  int64_t read_ = 0;
  bool ended_ = false;
};

}  // namespace ostrel
