#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cos_client.h"
#include "core/log.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/pattern_bytes.h"
#include "support/temp_dir.h"

namespace ostrel {

// A body served from memory in chunks of at most maxChunk bytes. It can end
// early, fail, or run on past the length it is announced with.
class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string data, size_t maxChunk = 64 * 1024)
      : data_(std::move(data)), maxChunk_(maxChunk) {}

  Result<Chunk> read(char* buf, size_t len) override {
    ++calls;
    if (failAt && pos_ >= *failAt) return std::unexpected(Error("磁盘读取出错"));
    size_t n = std::min({len, maxChunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    if (pos_ == data_.size()) sawEnd = true;
    return Chunk{n, pos_ == data_.size()};
  }

  std::optional<size_t> failAt;  // fail once this many bytes were delivered
  int calls = 0;
  bool sawEnd = false;

 private:
  std::string data_;
  size_t maxChunk_;
  size_t pos_ = 0;
};

using testing::patternBytes;

// Whether text holds `n` lower-case hex digits in a row (a SHA-1 in hex is 40).
inline bool hasHexRun(const std::string& text, size_t n) {
  size_t run = 0;
  for (char c : text) {
    run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// A COS test server, its environment in this process, and a working
// directory for the log files. Every error text a test inspects goes through
// failText(), and at the end all of them, the captured screen output and the
// log files are searched for the secret keys and for signatures.
class CosClientTest : public ::testing::Test {
 protected:
  CosClientTest() : chdir_(work_.path()), env_(cos_.useInProcess()) {
    secrets_.push_back(cos_.secretKey());
  }

  void TearDown() override {
    flushLogs();
    if (std::filesystem::is_directory("logs")) {
      for (const auto& entry : std::filesystem::directory_iterator("logs")) {
        texts_.push_back(testing::readTextFile(entry.path().string()));
      }
    }
    texts_.push_back(cos_.serverLog());
    texts_.push_back(testing::readTextFile(cos_.dataDir() + "/requests.log"));
    for (const auto& text : texts_) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret key in: " << text;
      }
      EXPECT_EQ(text.find("q-sign"), std::string::npos) << text;
      EXPECT_FALSE(hasHexRun(text, 40)) << "a signature-like value in: " << text;
    }
  }

  std::shared_ptr<CosClient> makeClient(const Config& cfg) {
    secrets_.push_back(cfg.Cos.SecretKey);
    auto client = createCOSClient(cfg);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    return client ? *client : nullptr;
  }
  std::shared_ptr<CosClient> makeClient() { return makeClient(cos_.config()); }

  template <class R>
  std::string failText(const R& result) {
    EXPECT_FALSE(result.has_value());
    if (result.has_value()) return "";
    texts_.push_back(result.error().message());
    return result.error().message();
  }

  void rememberOutput(const std::string& text) { texts_.push_back(text); }

  testing::TempDir work_;
  testing::ScopedChdir chdir_;
  testing::CosServer cos_;
  testing::ScopedEnv env_;
  std::vector<std::string> secrets_;
  std::vector<std::string> texts_;
};

}  // namespace ostrel
