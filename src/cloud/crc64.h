#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/body.h"
#include "core/error.h"

namespace ostrel {

// CRC-64/ECMA-182 as COS reports it in x-cos-hash-crc64ecma: the reflected
// CRC-64 with all-ones start and final xor (the same as CRC-64/XZ). The CRC
// of no bytes is 0; feed the previous value back in to continue.
uint64_t crc64Update(uint64_t crc, const void* data, size_t len);

// The CRC of A followed by B, from the CRC of A, the CRC of B and B's length.
uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, int64_t lengthB);

// Compares the CRC of what was sent with the value COS answered (its decimal
// text). No answer (a server that does not send the header) passes; any other
// difference fails with "校验失败: 本地 CRC64 %s，COS 返回 %s".
Status checkCrc64(uint64_t local, const std::optional<std::string>& answered);

// The CRC that COS confirmed once checkCrc64 passed: `local` when COS
// answered one, nothing when it sent none.
inline std::optional<uint64_t> confirmedCrc64(uint64_t local,
                                              const std::optional<std::string>& answered) {
  if (!answered) return std::nullopt;
  return local;
}

// Passes a request body through while adding up its CRC-64.
class Crc64Body final : public BodyReader {
 public:
  explicit Crc64Body(BodyReader& inner) : inner_(inner) {}
  Result<Chunk> read(char* buf, size_t len) override;
  bool rewind() override {
    if (!inner_.rewind()) return false;
    crc_ = 0;
    ended_ = false;
    return true;
  }
  uint64_t crc() const { return crc_; }
  // The inner reader reported its end: crc() covers the whole body.
  bool ended() const { return ended_; }

 private:
  BodyReader& inner_;
  uint64_t crc_ = 0;
  bool ended_ = false;
};

}  // namespace ostrel
