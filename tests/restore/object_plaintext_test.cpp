// A backup's plaintext read by ranges from the COS test server: each range
// gets exactly its bytes, ranges whose object bytes meet (or, encrypted,
// share or touch a chunk) go in one request, and a damaged chunk fails the
// ranges it holds and no other.
#include <string>
#include <vector>

#include "cloud/retry.h"
#include "crypto/age_stream.h"
#include "gtest/gtest.h"
#include "restore/object_plaintext.h"
#include "support/cos_server.h"
#include "support/pattern_bytes.h"

namespace ostrel {
namespace {

using testing::CosServer;

struct StringSink final : ByteSink {
  std::string data;
  Status write(std::span<const char> b) override {
    data.append(b.data(), b.size());
    return ok();
  }
  Status close() override { return ok(); }
};

class ObjectPlaintextTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cos_.ok());
    plain_ = testing::patternBytes(300000);
    backup_.Key = "backup/backup-20250103-090507.tar.zst";
    std::string object = plain_;
    if (GetParam()) {
      const AgeIdentity identity = *generateAgeIdentity();
      keys_.identities.push_back(identity);
      StringSink sink;
      auto enc = AgeEncryptor::create(std::vector<AgeRecipient>{identity.recipient}, sink);
      ASSERT_TRUE(enc);
      ASSERT_TRUE((*enc)->write(plain_));
      ASSERT_TRUE((*enc)->close());
      object = sink.data;
      backup_.Key += ".age";
      backup_.Encrypted = true;
    }
    backup_.Size = static_cast<int64_t>(object.size());
    object_ = object;
    cos_.putObject(backup_.Key, object);
    client_ = *createCOSClient(cos_.config());
  }

  // The object's GETs so far.
  size_t gets() const {
    size_t n = 0;
    for (const auto& r : cos_.requests("GET")) n += r.key == backup_.Key ? 1 : 0;
    return n;
  }

  // Reads `ranges`; what each one got.
  Result<std::vector<std::string>> read(ObjectPlaintext& p, const std::vector<ByteRange>& ranges) {
    std::vector<std::string> got(ranges.size());
    OSTREL_TRY(p.read(ranges, [&](size_t i, std::span<const char> b) {
      got[i].append(b.data(), b.size());
      return ok();
    }));
    return got;
  }

  CosServer cos_;
  testing::ScopedEnv env_ = cos_.useInProcess();
  std::shared_ptr<CosClient> client_;
  std::string plain_;
  std::string object_;
  StoredBackup backup_;
  AgeKeys keys_;
};

TEST_P(ObjectPlaintextTest, EachRangeGetsItsBytesAndRangesThatMeetShareARequest) {
  auto p = ObjectPlaintext::open(*client_, backup_, GetParam() ? &keys_ : nullptr, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->size(), static_cast<int64_t>(plain_.size()));
  const size_t before = gets();
  const std::vector<ByteRange> ranges = {{10, 20}, {20, 70000}, {200000, 200001}, {299990, 300000}};
  auto got = read(**p, ranges);
  ASSERT_TRUE(got) << got.error().message();
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ((*got)[i], plain_.substr(static_cast<size_t>(ranges[i].first),
                                       static_cast<size_t>(ranges[i].end - ranges[i].first)));
  }
  // Plain: [10, 70000), then the two apart. Encrypted: chunks 0-1, then
  // chunks 3 and 4, which touch.
  EXPECT_EQ(gets() - before, GetParam() ? 2u : 3u);
  EXPECT_FALSE((*p)->read(std::vector<ByteRange>{{5, 4}}, [](size_t, std::span<const char>) {
    return ok();
  }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ObjectPlaintextTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Only an encrypted object has chunks to authenticate.
class EncryptedPlaintext : public ObjectPlaintextTest {};

TEST_P(EncryptedPlaintext, ADamagedChunkFailsTheRangesItHoldsAndNoOther) {
  std::string damaged = object_;
  damaged[damaged.size() - 70000] ^= 0x01;  // inside the fourth chunk
  cos_.putObject(backup_.Key, damaged);
  auto p = ObjectPlaintext::open(*client_, backup_, &keys_, {});
  ASSERT_TRUE(p) << p.error().message();
  auto bad = read(**p, {{200000, 200010}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("age 数据块 3 "), std::string::npos) << bad.error().message();
  auto good = read(**p, {{0, 10}, {140000, 150000}});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)[1], plain_.substr(140000, 10000));
}

INSTANTIATE_TEST_SUITE_P(Encrypted, EncryptedPlaintext, ::testing::Values(true));

}  // namespace
}  // namespace ostrel
