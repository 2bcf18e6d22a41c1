/*
 * Opens identity files, plain or passphrase-protected, and fetches the bucket's copy.
 * openIdentityFile parses a plain file directly and sends a protected one through AgeDecryptor
 * into a BoundedSink, whose text goes to the same parser. downloadBucketIdentity returns the
 * object's bytes unparsed.
 */
#include "restore/identity_source.h"

#include <openssl/crypto.h>

#include "crypto/age_stream.h"
#include "restore/stream_threads.h"

namespace ostrel {
namespace {

// Collects a small plaintext, refusing one past the identity file's limit.
class BoundedSink final : public ByteSink {
 public:
  Status write(std::span<const char> data) override {
    if (text_.size() + data.size() > kMaxIdentityFileBytes) {
      return std::unexpected(Error("身份文件过大"));
    }
    text_.append(data.data(), data.size());
    return ok();
  }
  Status close() override { return ok(); }
  SecretBytes take() {
    // The text is copied out first and wiped after, so the sink does not go on holding the
    // identity beside the returned secret.
    SecretBytes out(text_);
    OPENSSL_cleanse(text_.data(), text_.size());
    return out;
  }
  ~BoundedSink() override { OPENSSL_cleanse(text_.data(), text_.size()); }

 private:
  std::string text_;
};

}  // namespace

bool isPassphraseProtected(std::string_view bytes) { return bytes.starts_with("age-encryption.org/"); }

Result<std::vector<AgeIdentity>> openIdentityFile(std::string_view bytes,
                                                  const std::optional<SecretBytes>& passphrase) {
  if (!isPassphraseProtected(bytes)) return parseAgeIdentityFile(bytes);
  if (!passphrase) return std::unexpected(Error("身份文件受口令保护，需要口令"));
  BoundedSink sink;
  AgeKeys keys;
  keys.passphrase = *passphrase;
  auto decryptor = AgeDecryptor::create(std::move(keys), sink);
  OSTREL_TRY(decryptor->write(bytes));
  // close must succeed before the text is taken, since a file cut short shows only at its end.
  OSTREL_TRY(decryptor->close());
  const SecretBytes text = sink.take();
  return parseAgeIdentityFile(text.view());
}

Result<std::optional<std::string>> downloadBucketIdentity(const CosClient& client,
                                                          const std::string& prefix) {
  const std::string key = prefix + kBucketIdentityName;
  if (auto head = client.headObject(key); !head) {
    // Only a missing object gives an empty result; other failures stay errors, so the caller can
    // tell the two apart.
    if (head.error().is(ErrorKind::NotFound)) return std::optional<std::string>();
    return std::unexpected(Error::wrap("读取桶中的身份文件失败: %w", head.error()));
  }
  DownloadThread download(client, key, absl::InfiniteDuration());
  std::string bytes;
  for (;;) {
    auto piece = download.compressed().pop();
    // A failed pop and the normal end both leave the loop; finish below tells them apart.
    if (!piece || !*piece) break;
    bytes += **piece;
    if (bytes.size() > kMaxIdentityFileBytes) {
      return std::unexpected(Error("读取桶中的身份文件失败: 身份文件过大"));
    }
  }
  if (auto receipt = download.finish(); !receipt) {
    return std::unexpected(Error::wrap("读取桶中的身份文件失败: %w", receipt.error()));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace ostrel
