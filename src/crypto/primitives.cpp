/*
 * Wraps OpenSSL for the key agreement, derivation, authentication and encryption steps behind
 * values that report failure instead of throwing. Secret results are written straight into a
 * zero-filled SecretBytes, whose buffer is overwritten before it is released. OpenSSL handles sit
 * in owning pointers, so an early return frees them. Failures mostly pass through cryptoError,
 * which also empties the library's error queue. ChaChaPoly keeps one context and its key for many
 * messages, and the zero-nonce helpers build a fresh one for a single message.
 */
#include "crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace ostrel {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The text of the library's last error, for an error value; never holds a
// key, since OpenSSL's texts name only the failing operation.
Error cryptoError(std::string_view what) {
  // ERR_get_error takes the earliest queued entry; clearing the rest keeps a later failure from
  // reporting a leftover of this one. With nothing queued, the text is `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(text);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The length is checked first so that a wrong size gets its own message, with no library text
// attached.
Result<Pkey> privateKey(std::string_view secret) {
  if (secret.size() != kX25519KeySize) return std::unexpected(Error("X25519 私钥长度错误"));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(secret), secret.size()));
  if (!key) return std::unexpected(cryptoError("X25519 私钥"));
  return key;
}

}  // namespace

// The old bytes are wiped before the vector assignment, which may free their buffer or leave a
// tail beyond a shorter value. The self check matters: without it the wipe would zero the very
// bytes to be copied.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    // The move releases this object's old buffer, which is why it has to be wiped by now.
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

// Zeroes the bytes but keeps the size, so a caller must replace or drop the vector afterwards.
// OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void SecretBytes::append(std::string_view more) {
  // Growing moves the bytes: wipe the old buffer rather than leave a copy.
  std::vector<char> grown;
  // Reserving the full size up front keeps the two inserts from reallocating, which would free a
  // partly filled buffer unwiped.
  grown.reserve(bytes_.size() + more.size());
  grown.insert(grown.end(), bytes_.begin(), bytes_.end());
  grown.insert(grown.end(), more.begin(), more.end());
  // Wiping after both copies also lets `more` be a view of this object's own bytes.
  wipe();
  bytes_ = std::move(grown);
}

SecretBytes SecretBytes::zeros(size_t n) {
  SecretBytes s;
  s.bytes_.assign(n, 0);
  return s;
}

void wipeString(std::string& text) {
  // Must come before clear(), which sets the length to zero without overwriting the characters.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Result<SecretBytes> randomBytes(size_t n) {
  SecretBytes out = SecretBytes::zeros(n);
  // RAND_bytes takes an int count, so the size test has to come first for the cast to keep its
  // value.
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(cryptoError("生成随机数失败"));
  }
  return out;
}

Result<std::string> x25519PublicKey(std::string_view secret) {
  Pkey key = OSTREL_TRY(privateKey(secret));
  std::string pub(kX25519KeySize, '\0');
  // Passed in as the room available and set by the call to the bytes written, hence the second
  // test below.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return std::unexpected(cryptoError("X25519 公钥"));
  }
  return pub;
}

Result<SecretBytes> x25519SharedSecret(std::string_view secret, std::string_view peer) {
  Pkey key = OSTREL_TRY(privateKey(secret));
  if (peer.size() != kX25519KeySize) return std::unexpected(Error("X25519 公钥长度错误"));
  Pkey peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peer), peer.size()));
  if (!peerKey) return std::unexpected(cryptoError("X25519 公钥"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  SecretBytes shared = SecretBytes::zeros(kX25519KeySize);
  size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps the
  // rule whatever the library does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &len) != 1 ||
      len != kX25519KeySize) {
    // The failures of this step share one fixed message, so the queue is emptied here instead of
    // by cryptoError.
    ERR_clear_error();
    return std::unexpected(Error("X25519 共享密钥无效 (低阶点)"));
  }
  const std::string_view v = shared.view();
  if (std::all_of(v.begin(), v.end(), [](char c) { return c == 0; })) {
    return std::unexpected(Error("X25519 共享密钥无效 (低阶点)"));
  }
  return shared;
}

Result<SecretBytes> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(cryptoError("HKDF"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(cryptoError("HKDF"));
  // OSSL_PARAM wants a mutable char pointer, hence the array; the length 0 given for it below
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out = SecretBytes::zeros(32);
  // No mode is set, so HKDF runs both extract and expand. The parameters only point at the
  // caller's views, which have to stay valid until this returns.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return std::unexpected(cryptoError("HKDF"));
  }
  return out;
}

Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  std::string mac(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
           reinterpret_cast<unsigned char*>(mac.data()), &len) == nullptr ||
      len != mac.size()) {
    return std::unexpected(cryptoError("HMAC-SHA256"));
  }
  return mac;
}

Result<SecretBytes> scryptKey(std::string_view passphrase, std::string_view salt, int logN) {
  // The bounds keep the shift below defined and the memory sum far from overflowing 64 bits: at 30
  // it is about 2^40.
  if (logN < 1 || logN > 30) return std::unexpected(Error("scrypt 工作因子超出范围"));
  // For logN = 18, n is 262144 and the limit below comes to 268437504 + 1024 + 1048576 = 269487104
  // bytes, about 257 MiB.
  const uint64_t n = uint64_t{1} << logN;
  constexpr uint64_t r = 8, p = 1;
  // What OpenSSL allocates for these parameters (B and V) and a margin: its
  // own cap (32 MiB) would refuse age's work factors.
  const uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + (1 << 20);
  SecretBytes out = SecretBytes::zeros(32);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), bytes(salt), salt.size(), n, r, p, maxmem,
                     reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1) {
    return std::unexpected(cryptoError("scrypt"));
  }
  return out;
}

Result<std::unique_ptr<ChaChaPoly>> ChaChaPoly::create(std::string_view key) {
  if (key.size() != 32) return std::unexpected(Error("ChaCha20-Poly1305 密钥长度错误"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(cryptoError("ChaCha20-Poly1305"));
  // The constructor is private, which rules out make_unique. Owning the context before the key is
  // copied means it is freed even if that copy throws.
  std::unique_ptr<ChaChaPoly> c(new ChaChaPoly(ctx));
  c->key_ = SecretBytes(key);
  return c;
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

// The caller must give a different nonce for each message under this key. `plain` must not view
// `out`, since the resize may move that buffer. The context is shared with open(), so one object
// serves one call at a time.
Status ChaChaPoly::seal(std::span<const char, kChaChaNonceSize> nonce, std::string_view plain,
                        std::string& out) {
  const size_t start = out.size();
  // With 10 bytes already in `out` and 100 of plaintext, it grows to 126: ciphertext from offset
  // 10, tag from offset 110.
  out.resize(start + plain.size() + kPolyTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0, fin = 0;
  // Setting cipher, key and nonce anew for each message discards whatever state the previous call
  // left, even a failed one.
  if (EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, bytes(key_.view()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx_, dst, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kPolyTagSize, dst + plain.size()) != 1) {
    // Cuts `out` back to what the caller had, so a failed call leaves no partial message behind.
    out.resize(start);
    return std::unexpected(cryptoError("ChaCha20-Poly1305 加密"));
  }
  return ok();
}

bool ChaChaPoly::open(std::span<const char, kChaChaNonceSize> nonce, std::string_view sealed,
                      std::string& out) {
  // Guards the subtraction below from wrapping. Exactly 16 bytes is valid input: a tag over an
  // empty plaintext.
  if (sealed.size() < kPolyTagSize) return false;
  const size_t n = sealed.size() - kPolyTagSize;
  const size_t start = out.size();
  out.resize(start + n);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0, fin = 0;
  unsigned char tag[kPolyTagSize];
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::copy_n(bytes(sealed) + n, kPolyTagSize, tag);
  // Decryption writes plaintext before the tag is checked; the verdict comes from
  // EVP_DecryptFinal_ex, so the expected tag has to be set before it.
  const bool opened =
      EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, bytes(key_.view()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx_, dst, &len, bytes(sealed), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kPolyTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx_, dst + len, &fin) == 1;
  if (!opened) {
    ERR_clear_error();
    // The unverified plaintext is wiped before the resize, which would merely shorten the string
    // and leave it in the buffer.
    OPENSSL_cleanse(out.data() + start, n);
    out.resize(start);
  }
  return opened;
}

// The nonce is fixed, so a key must seal one message at most; a second one would reuse the
// keystream.
Result<std::string> sealWithZeroNonce(std::string_view key, std::string_view plain) {
  auto cipher = OSTREL_TRY(ChaChaPoly::create(key));
  const std::array<char, kChaChaNonceSize> nonce{};
  std::string out;
  OSTREL_TRY(cipher->seal(nonce, plain, out));
  return out;
}

// Tells two failures apart: an error when the cipher cannot be set up, such as a key that is not
// 32 bytes, and an empty optional when `sealed` is too short or does not authenticate.
Result<std::optional<SecretBytes>> openWithZeroNonce(std::string_view key, std::string_view sealed) {
  auto cipher = OSTREL_TRY(ChaChaPoly::create(key));
  const std::array<char, kChaChaNonceSize> nonce{};
  std::string out;
  if (!cipher->open(nonce, sealed, out)) return std::optional<SecretBytes>();
  SecretBytes secret(out);
  // The plain string held a copy of the secret, and its destructor would free that memory without
  // overwriting it.
  OPENSSL_cleanse(out.data(), out.size());
  return std::optional<SecretBytes>(std::move(secret));
}

}  // namespace ostrel
