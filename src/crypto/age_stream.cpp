/*
 * Encrypts and decrypts age files as streams, with bounded buffers on both sides. The encryptor
 * writes header and nonce first, collects plaintext into chunks and seals the final one in
 * close(). The decryptor moves through the stages Header, Nonce, Chunks and Done, using one
 * buffer, `pending_`, for whatever the current stage still lacks. Both must be closed: only then
 * is the last chunk sealed or checked. The first error is kept and returned by later calls to
 * write and close.
 */
#include "crypto/age_stream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

// Chunk numbers start at 0. The flag gives the last chunk a different nonce from a middle chunk of
// the same number, so cutting or extending a file at a chunk boundary breaks a tag.
std::array<char, kChaChaNonceSize> chunkNonce(uint64_t counter, bool last) {
  std::array<char, kChaChaNonceSize> nonce{};  // 11 bytes of counter, big endian, then the flag
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The random nonce enters the key derivation, so each file gets a payload key of its own and chunk
// numbers can start at 0 every time.
Result<std::unique_ptr<ChaChaPoly>> payloadCipher(const SecretBytes& fileKey, std::string_view nonce) {
  SecretBytes key = OSTREL_TRY(hkdfSha256(fileKey.view(), nonce, "payload"));
  return ChaChaPoly::create(key.view());
}

// Writes the header and the payload nonce; the payload's cipher.
Result<std::unique_ptr<ChaChaPoly>> writeStart(const std::vector<AgeStanza>& stanzas,
                                               const SecretBytes& fileKey, ByteSink& out) {
  const std::string header = OSTREL_TRY(encodeAgeHeader(stanzas, fileKey));
  SecretBytes nonce = OSTREL_TRY(randomBytes(kAgePayloadNonceSize));
  // Header, nonce and cipher are all made before the first write, so a failure in any of them
  // leaves `out` untouched.
  auto cipher = OSTREL_TRY(payloadCipher(fileKey, nonce.view()));
  OSTREL_TRY(out.write(header));
  OSTREL_TRY(out.write(nonce.view()));
  return cipher;
}

}  // namespace

// ---- writing ----

AgeEncryptor::AgeEncryptor(ByteSink& out, std::unique_ptr<ChaChaPoly> cipher)
    : out_(out), cipher_(std::move(cipher)) {
  // write() never fills `plain_` beyond this size, so the string is not reallocated and leaves no
  // unwiped copy of plaintext behind.
  plain_.reserve(kAgeChunkSize);
  sealed_.reserve(kAgeSealedChunkSize);
}

// Does not close the stream: an encryptor dropped before close() leaves a file without a flagged
// last chunk, which the decryptor reports as an error.
AgeEncryptor::~AgeEncryptor() { OPENSSL_cleanse(plain_.data(), plain_.size()); }

Result<std::unique_ptr<AgeEncryptor>> AgeEncryptor::start(const std::vector<AgeStanza>& stanzas,
                                                          const SecretBytes& fileKey, ByteSink& out) {
  auto cipher = OSTREL_TRY(writeStart(stanzas, fileKey, out));
  return std::unique_ptr<AgeEncryptor>(new AgeEncryptor(out, std::move(cipher)));
}

Result<std::unique_ptr<AgeEncryptor>> AgeEncryptor::create(std::span<const AgeRecipient> recipients,
                                                           ByteSink& out) {
  if (recipients.empty()) return std::unexpected(Error("age 加密需要至少一个公钥"));
  SecretBytes fileKey = OSTREL_TRY(randomBytes(kAgeFileKeySize));
  std::vector<AgeStanza> stanzas;
  // One file key is wrapped once for each recipient, so the payload is encrypted a single time
  // however many there are.
  for (const AgeRecipient& r : recipients) stanzas.push_back(OSTREL_TRY(wrapForRecipient(fileKey, r)));
  return start(stanzas, fileKey, out);
}

Result<std::unique_ptr<AgeEncryptor>> AgeEncryptor::createForPassphrase(std::string_view passphrase,
                                                                        int workFactor, ByteSink& out) {
  SecretBytes fileKey = OSTREL_TRY(randomBytes(kAgeFileKeySize));
  std::vector<AgeStanza> stanzas{OSTREL_TRY(wrapForPassphrase(fileKey, passphrase, workFactor))};
  return start(stanzas, fileKey, out);
}

// Keeps the error so that a caller who missed it in write() still gets it from close().
Status AgeEncryptor::fail(Error err) {
  error_ = err;
  return std::unexpected(std::move(err));
}

Status AgeEncryptor::sealChunk(bool last) {
  sealed_.clear();
  if (auto sealed = cipher_->seal(chunkNonce(counter_, last), plain_, sealed_); !sealed) {
    return fail(sealed.error());
  }
  // Counted before the output is written: a failed write must not lead to the same nonce being
  // used for other plaintext.
  ++counter_;
  OPENSSL_cleanse(plain_.data(), plain_.size());
  plain_.clear();
  if (auto written = out_.write(sealed_); !written) return fail(written.error());
  return ok();
}

// Writing exactly 65536 bytes only fills `plain_`. One byte more seals chunk 0 and starts chunk 1;
// close() instead seals the full chunk 0 as the last one.
Status AgeEncryptor::write(std::span<const char> data) {
  if (error_) return std::unexpected(*error_);
  if (closed_) return fail(Error("age 加密流已关闭"));
  while (!data.empty()) {
    // A full chunk is sealed only once more follows: the last one carries
    // the flag, even when the plaintext ends on a chunk boundary.
    if (plain_.size() == kAgeChunkSize) OSTREL_TRY(sealChunk(false));
    const size_t take = std::min(data.size(), kAgeChunkSize - plain_.size());
    plain_.append(data.data(), take);
    data = data.subspan(take);
  }
  return ok();
}

Status AgeEncryptor::close() {
  if (error_) return std::unexpected(*error_);
  // Closing twice is harmless. `error_` is tested first, so a failed close reports its error again
  // instead of success.
  if (closed_) return ok();
  closed_ = true;
  OSTREL_TRY(sealChunk(true));  // empty only when nothing was written at all
  if (auto closed = out_.close(); !closed) return fail(closed.error());
  return ok();
}

// ---- reading ----

AgeDecryptor::AgeDecryptor(std::optional<AgeKeys> keys, ByteSink* out)
    : keys_(std::move(keys)), checkOnly_(!keys_), out_(out) {}

AgeDecryptor::~AgeDecryptor() { OPENSSL_cleanse(plain_.data(), plain_.size()); }

std::unique_ptr<AgeDecryptor> AgeDecryptor::create(AgeKeys keys, ByteSink& out) {
  return std::unique_ptr<AgeDecryptor>(new AgeDecryptor(std::move(keys), &out));
}

std::unique_ptr<AgeDecryptor> AgeDecryptor::createCheckOnly() {
  // Having no keys is what sets `checkOnly_`; `out_` is null here, and the check-only paths return
  // before they would use it.
  return std::unique_ptr<AgeDecryptor>(new AgeDecryptor(std::nullopt, nullptr));
}

Status AgeDecryptor::fail(Error err) {
  error_ = err;
  stage_ = Stage::Done;
  return std::unexpected(std::move(err));
}

// `counter_` is the number of chunks already opened, so this is the file offset of the chunk being
// worked on.
int64_t AgeDecryptor::chunkOffset() const {
  return static_cast<int64_t>(headerSize_ + kAgePayloadNonceSize + counter_ * kAgeSealedChunkSize);
}

// One call may cross several stages. Each take… method gets `data` by reference and moves it past
// what it consumed, so the next stage goes on from there.
Status AgeDecryptor::write(std::span<const char> data) {
  if (error_) return std::unexpected(*error_);
  if (stage_ == Stage::Done) return fail(Error("age 解密流已关闭"));
  if (stage_ == Stage::Header) {
    OSTREL_TRY(takeHeader(data));
    if (stage_ == Stage::Header) return ok();
  }
  if (stage_ == Stage::Nonce) OSTREL_TRY(takeNonce(data));
  if (stage_ == Stage::Chunks) OSTREL_TRY(takeChunks(data));
  return ok();
}

Status AgeDecryptor::takeHeader(std::span<const char>& data) {
  // The one byte beyond the limit lets findAgeHeaderEnd see that the header is too large. It fails
  // then, so `pending_` never outgrows the limit and the subtraction does not wrap.
  const size_t take = std::min(data.size(), kMaxAgeHeaderSize + 1 - pending_.size());
  pending_.append(data.data(), take);
  data = data.subspan(take);
  auto end = findAgeHeaderEnd(pending_, &scanned_);
  if (!end) return fail(end.error());
  if (!*end) return ok();
  auto header = parseAgeHeader(std::string_view(pending_).substr(0, **end));
  if (!header) return fail(header.error());
  headerSize_ = **end;
  if (!checkOnly_) {
    auto fileKey = unwrapFileKey(*header, *keys_);
    if (!fileKey) return fail(fileKey.error());
    fileKey_ = std::move(*fileKey);
    keys_.reset();  // the identities are no longer needed
  }
  // Bytes after the header were buffered with it and come before what is left in `data`, so they
  // go through the later stages first. With a 200-byte header in a first write of 1000 bytes, 800
  // remain: 16 for the nonce and 784 for the chunks.
  std::string rest = pending_.substr(headerSize_);
  pending_.clear();
  stage_ = Stage::Nonce;
  std::span<const char> restSpan(rest);
  OSTREL_TRY(takeNonce(restSpan));
  if (stage_ == Stage::Chunks) OSTREL_TRY(takeChunks(restSpan));
  return ok();
}

Status AgeDecryptor::takeNonce(std::span<const char>& data) {
  const size_t take = std::min(data.size(), kAgePayloadNonceSize - pending_.size());
  pending_.append(data.data(), take);
  data = data.subspan(take);
  if (pending_.size() < kAgePayloadNonceSize) return ok();
  if (!checkOnly_) {
    auto cipher = payloadCipher(fileKey_, pending_);
    if (!cipher) return fail(cipher.error());
    cipher_ = std::move(*cipher);
    // Dropped as soon as the cipher exists, since nothing after this needs the file key.
    fileKey_ = SecretBytes();
  }
  pending_.clear();
  stage_ = Stage::Chunks;
  return ok();
}

Status AgeDecryptor::openChunk(std::string_view sealed, bool last) {
  plain_.clear();
  if (!cipher_->open(chunkNonce(counter_, last), sealed, plain_)) {
    // This second try only finds the reason for the failure: a chunk that opens with the last flag
    // has extra bytes after it. Its plaintext is wiped and not written out.
    if (!last && cipher_->open(chunkNonce(counter_, true), sealed, plain_)) {
      OPENSSL_cleanse(plain_.data(), plain_.size());
      plain_.clear();
      return fail(Error(absl::StrFormat("age 数据在最后一块 (偏移 %d) 之后还有多余字节", chunkOffset())));
    }
    return fail(Error(absl::StrFormat("age 数据块 %d (偏移 %d) 认证失败: %s", counter_, chunkOffset(),
                                      last ? "数据被截断、篡改或损坏" : "数据被篡改或损坏")));
  }
  ++counter_;
  plaintextBytes_ += static_cast<int64_t>(plain_.size());
  if (auto written = out_->write(plain_); !written) return fail(written.error());
  return ok();
}

Status AgeDecryptor::takeChunks(std::span<const char>& data) {
  if (checkOnly_) {  // the payload is only counted
    payloadBytes_ += static_cast<int64_t>(data.size());
    data = {};
    return ok();
  }
  while (!data.empty()) {
    // A sealed chunk is known not to be the last only once a byte follows it.
    const size_t take = std::min(data.size(), kAgeSealedChunkSize + 1 - pending_.size());
    pending_.append(data.data(), take);
    data = data.subspan(take);
    // At 65553 bytes the first 65552 are opened as a middle chunk and one byte stays behind. So
    // once a payload byte has arrived, `pending_` is not empty again until close().
    if (pending_.size() == kAgeSealedChunkSize + 1) {
      OSTREL_TRY(openChunk(std::string_view(pending_).substr(0, kAgeSealedChunkSize), false));
      pending_.erase(0, kAgeSealedChunkSize);
    }
  }
  return ok();
}

Status AgeDecryptor::close() {
  if (error_) return std::unexpected(*error_);
  if (stage_ == Stage::Done) return ok();
  if (stage_ == Stage::Header) {
    return fail(Error(pending_.empty() ? "age 文件为空" : "age 文件不完整: 头部没有结束"));
  }
  if (stage_ == Stage::Nonce) return fail(Error("age 文件不完整: 缺少负载的 nonce"));
  if (checkOnly_) {
    const int64_t full = payloadBytes_ / static_cast<int64_t>(kAgeSealedChunkSize);
    const int64_t rest = payloadBytes_ % static_cast<int64_t>(kAgeSealedChunkSize);
    // Possible lengths include 16 (one empty chunk) and 65552 (one full chunk). Refused are 0, a
    // rest shorter than a tag, and 65568, where an empty chunk would follow a full one.
    const bool possible = rest == 0 ? full > 0 : (rest > static_cast<int64_t>(kPolyTagSize) ||
                                                  (rest == static_cast<int64_t>(kPolyTagSize) && full == 0));
    stage_ = Stage::Done;
    if (!possible) {
      return fail(Error(absl::StrFormat("age 数据长度 %d 字节不可能是完整的加密数据: 文件被截断或损坏",
                                        payloadBytes_)));
    }
    return ok();
  }
  // takeChunks keeps at least one byte back, so an empty buffer means that the file ended right
  // after the nonce.
  if (pending_.empty()) {
    return fail(Error(absl::StrFormat("age 数据在第 %d 块之后被截断 (偏移 %d): 缺少最后一块", counter_,
                                      chunkOffset())));
  }
  // A chunk of nothing but a tag is valid only as chunk 0, for an empty plaintext. After other
  // chunks it is refused before its tag is tried.
  if (pending_.size() == kPolyTagSize && counter_ > 0) {
    return fail(Error(absl::StrFormat("age 最后一块 (偏移 %d) 为空: 文件格式错误", chunkOffset())));
  }
  OSTREL_TRY(openChunk(pending_, true));
  pending_.clear();
  stage_ = Stage::Done;
  // `out_` is closed only after the last tag held. When a check fails it stays open, so a sink can
  // tell a complete plaintext from a partial one.
  if (auto closed = out_->close(); !closed) return fail(closed.error());
  return ok();
}

}  // namespace ostrel
