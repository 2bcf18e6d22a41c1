#include "cloud/crc64.h"

#include <lzma.h>

#include <array>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

// The reflected ECMA-182 polynomial.
constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ULL;

using Matrix = std::array<uint64_t, 64>;

// Multiplies a vector by a matrix over GF(2).
uint64_t times(const Matrix& m, uint64_t v) {
  uint64_t sum = 0;
  for (size_t i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1) sum ^= m[i];
  }
  return sum;
}

Matrix squared(const Matrix& m) {
  Matrix out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = times(m, m[i]);
  return out;
}

}  // namespace

uint64_t crc64Update(uint64_t crc, const void* data, size_t len) {
  return lzma_crc64(static_cast<const uint8_t*>(data), len, crc);
}

// Appending lengthB zero bytes to A is a linear map of A's CRC register; it is
// applied by squaring the one-zero-bit operator (as zlib combines CRC-32s).
// The start and final xor of the two CRCs cancel out in the xor with B's CRC.
uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, int64_t lengthB) {
  if (lengthB <= 0) return crcA;
  Matrix odd{};  // one zero bit
  odd[0] = kPolynomial;
  for (size_t i = 1; i < odd.size(); ++i) odd[i] = uint64_t{1} << (i - 1);
  Matrix even = squared(odd);  // two zero bits
  odd = squared(even);         // four zero bits
  uint64_t len = static_cast<uint64_t>(lengthB);
  for (;;) {
    even = squared(odd);  // the first pass: one zero byte
    if (len & 1) crcA = times(even, crcA);
    len >>= 1;
    if (len == 0) break;
    odd = squared(even);
    if (len & 1) crcA = times(odd, crcA);
    len >>= 1;
    if (len == 0) break;
  }
  return crcA ^ crcB;
}

Status checkCrc64(uint64_t local, const std::optional<std::string>& answered) {
  if (!answered) return ok();
  uint64_t remote = 0;
  const std::string text(absl::StripAsciiWhitespace(*answered));
  if (absl::SimpleAtoi(text, &remote) && remote == local) return ok();
  return std::unexpected(
      Error(absl::StrFormat("校验失败: 本地 CRC64 %d，COS 返回 %s", local, text)));
}

Result<BodyReader::Chunk> Crc64Body::read(char* buf, size_t len) {
  auto chunk = inner_.read(buf, len);
  if (chunk && chunk->n > 0 && chunk->n <= len) crc_ = crc64Update(crc_, buf, chunk->n);
  if (chunk && chunk->eof) ended_ = true;
  return chunk;
}

}  // namespace ostrel
