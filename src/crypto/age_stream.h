#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "crypto/age_header.h"
#include "crypto/age_keys.h"
#include "crypto/byte_sink.h"
#include "crypto/primitives.h"

namespace ostrel {

// The age payload: a 16-byte nonce, then the plaintext in 64 KiB chunks,
// each sealed with ChaCha20-Poly1305 under a key derived from the file key
// and the nonce, its nonce the chunk's number and a flag on the last one.
inline constexpr size_t kAgeChunkSize = 64 * 1024;
inline constexpr size_t kAgeSealedChunkSize = kAgeChunkSize + kPolyTagSize;
inline constexpr size_t kAgePayloadNonceSize = 16;

// Encrypts what is written into an age file written to `out`: the header
// goes out when the encryptor is made, each chunk as soon as it is full and
// more follows, the last one at close(). Holds one chunk.
class AgeEncryptor final : public ByteSink {
 public:
  // For X25519 recipients (at least one).
  static Result<std::unique_ptr<AgeEncryptor>> create(std::span<const AgeRecipient> recipients, ByteSink& out);
  // For a passphrase (an scrypt stanza, alone).
  static Result<std::unique_ptr<AgeEncryptor>> createForPassphrase(std::string_view passphrase,
                                                                   int workFactor, ByteSink& out);
  ~AgeEncryptor() override;

  Status write(std::span<const char> data) override;
  Status close() override;

 private:
  AgeEncryptor(ByteSink& out, std::unique_ptr<ChaChaPoly> cipher);
  static Result<std::unique_ptr<AgeEncryptor>> start(const std::vector<AgeStanza>& stanzas,
                                                     const SecretBytes& fileKey, ByteSink& out);
  Status sealChunk(bool last);
  Status fail(Error err);

  ByteSink& out_;
  std::unique_ptr<ChaChaPoly> cipher_;
  std::string plain_;
  std::string sealed_;
  uint64_t counter_ = 0;
  std::optional<Error> error_;
  bool closed_ = false;
};

// Reads an age file written into it and writes the plaintext to `out`,
// each chunk only once its tag held (so `out` never sees a forged byte).
// Holds the header, then at most one sealed chunk and a byte. With no keys
// it checks what can be checked without the file key: the header's form,
// the nonce and a possible length of the payload; it writes nothing then.
//
// Failures name what was wrong: the header's form or MAC, no key that opens
// it (kind ErrorKind::NoMatchingKey), a chunk whose tag does not hold with
// its number and its offset in the file, a payload that ends early or goes
// on past its last chunk.
class AgeDecryptor final : public ByteSink {
 public:
  static std::unique_ptr<AgeDecryptor> create(AgeKeys keys, ByteSink& out);
  static std::unique_ptr<AgeDecryptor> createCheckOnly();
  ~AgeDecryptor() override;

  Status write(std::span<const char> data) override;
  Status close() override;

  // The header's size once read, else 0.
  size_t headerSize() const { return headerSize_; }
  // Plaintext bytes written out so far (with keys).
  int64_t plaintextBytes() const { return plaintextBytes_; }

 private:
  enum class Stage { Header, Nonce, Chunks, Done };
  AgeDecryptor(std::optional<AgeKeys> keys, ByteSink* out);
  Status takeHeader(std::span<const char>& data);
  Status takeNonce(std::span<const char>& data);
  Status takeChunks(std::span<const char>& data);
  Status openChunk(std::string_view sealed, bool last);
  int64_t chunkOffset() const;
  Status fail(Error err);

  std::optional<AgeKeys> keys_;  // until the header is read
  bool checkOnly_;
  ByteSink* out_;
  SecretBytes fileKey_;  // from the header until the nonce is read
  Stage stage_ = Stage::Header;
  std::string pending_;
  size_t scanned_ = 0;
  size_t headerSize_ = 0;
  std::unique_ptr<ChaChaPoly> cipher_;
  std::string plain_;
  uint64_t counter_ = 0;
  int64_t payloadBytes_ = 0;  // check only: bytes after the nonce
  int64_t plaintextBytes_ = 0;
  std::optional<Error> error_;
};

}  // namespace ostrel
