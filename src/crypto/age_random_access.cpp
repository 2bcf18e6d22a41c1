/*
 * Gives access to single chunks of an age file without doing any file reading itself. A caller
 * gathers the first bytes until prefixSize has an answer, then calls open, which unwraps the file
 * key and works out the chunk layout from the file size. After that chunkOf, chunkFileOffset and
 * sealedSize say which bytes to fetch, and openChunk decrypts them. The layout is fixed once open
 * returns, so chunks may be opened in any order.
 */
#include "crypto/age_random_access.h"

#include <array>

#include "absl/strings/str_format.h"
#include "crypto/age_stream.h"

namespace ostrel {
namespace {

constexpr int64_t kChunk = static_cast<int64_t>(kAgeChunkSize);
constexpr int64_t kSealed = static_cast<int64_t>(kAgeSealedChunkSize);
constexpr int64_t kTag = static_cast<int64_t>(kPolyTagSize);

// The counter fills bytes 3 to 10, and bytes 0 to 2 stay zero. Chunk 258 as the last one gives 1
// in byte 9, 2 in byte 10 and the flag 1 in byte 11.
std::array<char, kChaChaNonceSize> chunkNonce(uint64_t counter, bool last) {
  std::array<char, kChaChaNonceSize> nonce{};  // 11 bytes of counter, big endian, then the flag
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

}  // namespace

Result<std::optional<size_t>> AgeRandomAccess::prefixSize(std::string_view start) {
  auto end = OSTREL_TRY(findAgeHeaderEnd(start));
  if (!end || start.size() - *end < kAgePayloadNonceSize) return std::optional<size_t>();
  return std::optional<size_t>(*end + kAgePayloadNonceSize);
}

Result<std::unique_ptr<AgeRandomAccess>> AgeRandomAccess::open(std::string_view start,
                                                               int64_t fileSize,
                                                               const AgeKeys& keys) {
  auto end = OSTREL_TRY(findAgeHeaderEnd(start));
  if (!end || start.size() - *end < kAgePayloadNonceSize) {
    return std::unexpected(Error("age 文件不完整: 头部没有结束"));
  }
  const AgeHeader header = OSTREL_TRY(parseAgeHeader(start.substr(0, *end)));
  const SecretBytes fileKey = OSTREL_TRY(unwrapFileKey(header, keys));
  const std::string_view nonce = start.substr(*end, kAgePayloadNonceSize);
  SecretBytes payloadKey = OSTREL_TRY(hkdfSha256(fileKey.view(), nonce, "payload"));

  std::unique_ptr<AgeRandomAccess> a(new AgeRandomAccess);
  a->cipher_ = OSTREL_TRY(ChaChaPoly::create(payloadKey.view()));
  a->payloadStart_ = static_cast<int64_t>(*end + kAgePayloadNonceSize);
  // Negative when `fileSize` is smaller than the prefix; the `payload < kTag` test below refuses
  // that.
  const int64_t payload = fileSize - a->payloadStart_;
  // Full chunks, then a last one of 1 to 64 KiB; an empty last chunk only
  // in a file of no plaintext at all.
  const int64_t full = payload / kSealed;
  // With a 16-byte tag a sealed chunk is 65552 bytes. A payload of 65652 gives full 1 and rest
  // 100: two chunks and 65536 + 84 = 65620 bytes of plaintext. A payload of 65568 leaves a bare
  // tag after a full chunk and is refused.
  const int64_t rest = payload % kSealed;
  if (payload < kTag || (rest == 0 && full == 0) || (rest > 0 && rest < kTag) ||
      (rest == kTag && full > 0)) {
    return std::unexpected(Error(absl::StrFormat(
        "age 文件长度 %d 字节不可能是完整的加密数据: 文件被截断或损坏", fileSize)));
  }
  a->chunkCount_ = static_cast<uint64_t>(full + (rest > 0 ? 1 : 0));
  a->plaintextSize_ = full * kChunk + (rest > 0 ? rest - kTag : 0);
  return a;
}

uint64_t AgeRandomAccess::chunkOf(int64_t offset) const {
  const uint64_t chunk = static_cast<uint64_t>(offset / kChunk);
  // An offset at or past the end lands on the last chunk. The subtraction cannot wrap, because
  // open accepts no layout with fewer than one chunk.
  return chunk < chunkCount_ ? chunk : chunkCount_ - 1;
}

int64_t AgeRandomAccess::chunkFileOffset(uint64_t index) const {
  return payloadStart_ + static_cast<int64_t>(index) * kSealed;
}

int64_t AgeRandomAccess::sealedSize(uint64_t index) const {
  // `index` must be below chunkCount(). The last chunk's size comes from the plaintext left: 65620
  // - 65536 + 16 = 100 for index 1 of a 65652-byte payload.
  if (index + 1 < chunkCount_) return kSealed;
  return plaintextSize_ - static_cast<int64_t>(index) * kChunk + kTag;
}

int64_t AgeRandomAccess::chunkPlainOffset(uint64_t index) {
  return static_cast<int64_t>(index) * kChunk;
}

Status AgeRandomAccess::openChunk(uint64_t index, std::string_view sealed, std::string& out) const {
  out.clear();
  // The flag follows from the file size, not from the caller. In a file cut at a chunk boundary a
  // middle chunk is therefore tried as the last one, and its tag fails.
  const bool last = index + 1 == chunkCount_;
  if (index >= chunkCount_ || static_cast<int64_t>(sealed.size()) != sealedSize(index) ||
      !cipher_->open(chunkNonce(index, last), sealed, out)) {
    out.clear();
    return std::unexpected(Error(absl::StrFormat(
        "age 数据块 %d (偏移 %d) 认证失败: %s", index, chunkFileOffset(index),
        last ? "数据被截断、篡改或损坏" : "数据被篡改或损坏")));
  }
  return ok();
}

}  // namespace ostrel
