// Random access into an age file: every chunk opened on its own gives the
// plaintext the sequential reader gives, the plaintext size comes from the
// file's size, and a file cut at a chunk boundary, run on past its last
// chunk or with chunks swapped does not open.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/age_random_access.h"
#include "crypto/age_stream.h"
#include "crypto/string_sink.h"

namespace ostrel {
namespace {

struct Encrypted {
  AgeKeys keys;
  std::string plain;
  std::string file;
};

Encrypted encrypted(size_t size) {
  Encrypted e;
  AgeIdentity identity = *generateAgeIdentity();
  e.keys.identities.push_back(identity);
  std::mt19937 rng(static_cast<uint32_t>(size));
  e.plain.resize(size);
  for (char& c : e.plain) c = static_cast<char>(rng());
  testing::StringSink sink;
  auto enc = AgeEncryptor::create(std::vector<AgeRecipient>{identity.recipient}, sink);
  EXPECT_TRUE(enc);
  EXPECT_TRUE((*enc)->write(e.plain));
  EXPECT_TRUE((*enc)->close());
  e.file = sink.data;
  return e;
}

// Every chunk of `file`, opened on its own, in order.
Result<std::string> openAll(const AgeRandomAccess& a, const std::string& file) {
  std::string all, plain;
  for (uint64_t i = 0; i < a.chunkCount(); ++i) {
    const auto at = static_cast<size_t>(a.chunkFileOffset(i));
    const auto n = static_cast<size_t>(a.sealedSize(i));
    if (at + n > file.size()) return std::unexpected(Error("past the end"));
    OSTREL_TRY(a.openChunk(i, std::string_view(file).substr(at, n), plain));
    all += plain;
  }
  return all;
}

TEST(AgeRandomAccess, EveryChunkOpensOnItsOwnAtTheChunkBoundaries) {
  for (size_t size : {size_t{0}, size_t{1}, kAgeChunkSize - 1, kAgeChunkSize, kAgeChunkSize + 1,
                      3 * kAgeChunkSize, 3 * kAgeChunkSize + 17}) {
    SCOPED_TRACE(size);
    const Encrypted e = encrypted(size);
    auto prefix = AgeRandomAccess::prefixSize(std::string_view(e.file).substr(0, 20));
    ASSERT_TRUE(prefix);
    EXPECT_FALSE(*prefix);  // not yet the whole header
    auto a = AgeRandomAccess::open(e.file, static_cast<int64_t>(e.file.size()), e.keys);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->plaintextSize(), static_cast<int64_t>(size));
    auto all = openAll(**a, e.file);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, e.plain);
    if (size > 0) {
      EXPECT_EQ((*a)->chunkOf(static_cast<int64_t>(size) - 1), (*a)->chunkCount() - 1);
    }
  }
}

TEST(AgeRandomAccess, ACutOrLongerFileOrSwappedChunksDoNotOpen) {
  const Encrypted e = encrypted(3 * kAgeChunkSize + 100);
  const size_t sealed = kAgeSealedChunkSize;
  auto start = AgeRandomAccess::open(e.file, static_cast<int64_t>(e.file.size()), e.keys);
  ASSERT_TRUE(start);
  const auto payload = static_cast<size_t>((*start)->chunkFileOffset(0));
  std::string swapped = e.file;
  swapped.replace(payload, sealed, e.file.substr(payload + sealed, sealed));
  swapped.replace(payload + sealed, sealed, e.file.substr(payload, sealed));
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"cut after the third chunk", e.file.substr(0, payload + 3 * sealed)},
      {"cut after the second chunk", e.file.substr(0, payload + 2 * sealed)},
      {"a chunk more", e.file + e.file.substr(payload, sealed)},
      {"chunks swapped", swapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AgeRandomAccess::open(c.file, static_cast<int64_t>(c.file.size()), e.keys);
    if (!a) continue;  // refused from its size alone
    auto all = openAll(**a, c.file);
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().message().find("认证失败"), std::string::npos) << all.error().message();
  }
  // Sizes no age file can have, and another key.
  for (size_t cut : {payload + 3 * sealed + 5, payload + 8}) {
    auto a = AgeRandomAccess::open(e.file.substr(0, cut), static_cast<int64_t>(cut), e.keys);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message().find("文件被截断或损坏"), std::string::npos);
  }
  AgeKeys other;
  other.identities.push_back(*generateAgeIdentity());
  auto wrong = AgeRandomAccess::open(e.file, static_cast<int64_t>(e.file.size()), other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrorKind::NoMatchingKey));
}

}  // namespace
}  // namespace ostrel
