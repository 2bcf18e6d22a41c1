#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct evp_cipher_ctx_st;

namespace ostrel {

// Bytes that are wiped from memory when they go: keys, file keys,
// passphrases, identities.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  char* data() { return bytes_.data(); }
  void append(std::string_view more);

  static SecretBytes zeros(size_t n);

 private:
  void wipe();
  std::vector<char> bytes_;
};

// Overwrites the bytes of `text` (a secret read into a plain string) and
// empties it.
void wipeString(std::string& text);

// `n` bytes from the system's secure random source.
Result<SecretBytes> randomBytes(size_t n);

inline constexpr size_t kX25519KeySize = 32;

// The X25519 public key of a 32-byte secret (the scalar times the base point).
Result<std::string> x25519PublicKey(std::string_view secret);

// X25519(secret, peer). Fails when the result is all zero (a low-order
// peer), which the age format refuses.
Result<SecretBytes> x25519SharedSecret(std::string_view secret, std::string_view peer);

// HKDF-SHA-256 (RFC 5869): extract with `salt`, expand with `info`, 32 bytes.
Result<SecretBytes> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info);

// HMAC-SHA-256 of `data` under `key`.
Result<std::string> hmacSha256(std::string_view key, std::string_view data);

// scrypt (RFC 7914) with N = 2^logN, r = 8, p = 1, 32 bytes of output, the
// memory limit raised to what N needs (2^22 takes about 4 GiB).
Result<SecretBytes> scryptKey(std::string_view passphrase, std::string_view salt, int logN);

inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kPolyTagSize = 16;

// ChaCha20-Poly1305 (RFC 7539) under one 32-byte key, for many messages:
// the cipher context is set up once.
class ChaChaPoly {
 public:
  static Result<std::unique_ptr<ChaChaPoly>> create(std::string_view key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Appends the ciphertext of `plain` and its 16-byte tag to `out`.
  Status seal(std::span<const char, kChaChaNonceSize> nonce, std::string_view plain, std::string& out);
  // Appends the plaintext of `sealed` (ciphertext and tag) to `out`; false
  // when the tag does not hold (nothing is appended then).
  bool open(std::span<const char, kChaChaNonceSize> nonce, std::string_view sealed, std::string& out);

 private:
  explicit ChaChaPoly(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_;
  SecretBytes key_;
};

// One message under a key with the all-zero nonce, as the age stanzas wrap
// a file key: ciphertext and tag / the plaintext, nothing when the tag fails.
Result<std::string> sealWithZeroNonce(std::string_view key, std::string_view plain);
Result<std::optional<SecretBytes>> openWithZeroNonce(std::string_view key, std::string_view sealed);

}  // namespace ostrel
