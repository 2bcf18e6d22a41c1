#include "restore/decrypt_thread.h"

#include <utility>

#include "crypto/age_stream.h"

namespace ostrel {
namespace {

// Decrypted bytes waiting for the decoder, as much as the other pipes hold.
constexpr size_t kPipeCapacity = size_t{4} << 20;

// Hands each authenticated chunk on; fails once the reader has gone.
class PipeSink final : public ByteSink {
 public:
  explicit PipeSink(BytePipe& out) : out_(out) {}
  Status write(std::span<const char> data) override {
    if (!out_.push(std::string(data.data(), data.size()))) {
      readerGone_ = true;
      return std::unexpected(Error("已停止"));
    }
    return ok();
  }
  Status close() override { return ok(); }
  bool readerGone() const { return readerGone_; }

 private:
  BytePipe& out_;
  bool readerGone_ = false;
};

}  // namespace

DecryptThread::DecryptThread(BytePipe& ciphertext, AgeKeys keys)
    : ciphertext_(ciphertext), plain_(kPipeCapacity), thread_([this, k = std::move(keys)]() mutable {
        run(std::move(k));
      }) {}

DecryptThread::~DecryptThread() {
  plain_.abandon();
  ciphertext_.abandon();
  if (thread_.joinable()) thread_.join();
}

void DecryptThread::run(AgeKeys keys) {
  PipeSink sink(plain_);
  auto decryptor = AgeDecryptor::create(std::move(keys), sink);
  auto failed = [&](const Error& error) {
    // Read on to the end: the download's verdict explains a damaged object.
    for (;;) {
      auto rest = ciphertext_.pop();
      if (!rest) {
        plain_.close(rest.error());
        return;
      }
      if (!*rest) break;
    }
    plain_.close(Error::wrap("解密备份失败: %w", error));
  };
  for (;;) {
    auto piece = ciphertext_.pop();
    if (!piece) {
      plain_.close(piece.error());  // the download's own failure
      return;
    }
    if (!*piece) break;
    if (Status written = decryptor->write(**piece); !written) {
      if (!sink.readerGone()) return failed(written.error());
      ciphertext_.abandon();
      return;
    }
  }
  if (Status closed = decryptor->close(); !closed) return failed(closed.error());
  plain_.close();
}

}  // namespace ostrel
