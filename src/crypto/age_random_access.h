#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/age_header.h"
#include "crypto/primitives.h"

namespace ostrel {

// Random access into an age file of known size: any chunk of the payload is
// opened on its own, for its number and position are known from the size
// (every chunk but the last holds 64 KiB of plaintext; the last one, found
// from the size, carries the last-chunk flag). A chunk opened as the last
// that was not sealed as the last, or the reverse, fails its tag: a file cut
// at a chunk boundary or run on past its end does not open.
class AgeRandomAccess {
 public:
  // The bytes of the header and the payload nonce at the start of `start`
  // (the file's first bytes), or nothing while `start` does not hold them
  // all. Fails when the bytes cannot begin an age file.
  static Result<std::optional<size_t>> prefixSize(std::string_view start);

  // From the file's first bytes (at least prefixSize of them) and its size:
  // the header is parsed strictly and opened with `keys` (kind NoMatchingKey
  // when none opens it). Fails when `fileSize` is not one an age file with
  // this header can have.
  static Result<std::unique_ptr<AgeRandomAccess>> open(std::string_view start, int64_t fileSize,
                                                       const AgeKeys& keys);

  int64_t plaintextSize() const { return plaintextSize_; }
  uint64_t chunkCount() const { return chunkCount_; }
  // The chunk holding plaintext byte `offset` (< plaintextSize()).
  uint64_t chunkOf(int64_t offset) const;
  // Where sealed chunk `index` starts in the file, and its sealed size.
  int64_t chunkFileOffset(uint64_t index) const;
  int64_t sealedSize(uint64_t index) const;
  // The plaintext offset of chunk `index`'s first byte.
  static int64_t chunkPlainOffset(uint64_t index);

  // Replaces `out` with the plaintext of sealed chunk `index` (exactly
  // sealedSize(index) bytes), once its tag holds for its number and its
  // place (last or not). Errors name the chunk and its offset in the file.
  Status openChunk(uint64_t index, std::string_view sealed, std::string& out) const;

 private:
  AgeRandomAccess() = default;

  std::unique_ptr<ChaChaPoly> cipher_;
  int64_t payloadStart_ = 0;  // file offset of chunk 0
  int64_t plaintextSize_ = 0;
  uint64_t chunkCount_ = 0;
};

}  // namespace ostrel
