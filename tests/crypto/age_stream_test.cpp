// The age payload stream: round trips at the chunk boundaries, written and
// read in pieces of any size, and every kind of tampering refused with its
// reason before a forged byte reaches the reader.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/age_stream.h"
#include "crypto/string_sink.h"

namespace ostrel {
namespace {

using testing::StringSink;

// The same n and seed give the same bytes on each run, since the generator is std::mt19937 with a
// fixed seed, so a failing size can be replayed.
std::string patternBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Each object generates an identity of its own, so two KeyPairs stand for unrelated keys. keys()
// hands out a fresh copy because decrypt() moves its keys into the decryptor, and a test often
// decrypts several times.
struct KeyPair {
  AgeIdentity identity = *generateAgeIdentity();
  AgeKeys keys() const {
    AgeKeys k;
    k.identities.push_back(identity);
    return k;
  }
};

// Writes `plain` through an encryptor in pieces of `piece` bytes.
std::string encrypt(const std::string& plain, const std::vector<AgeRecipient>& to, size_t piece = 1000) {
  StringSink sink;
  auto enc = AgeEncryptor::create(to, sink);
  EXPECT_TRUE(enc) << enc.error().message();
  // An empty plain never enters this loop, so close() alone has to produce the single empty chunk.
  // Otherwise the last piece is the remainder: 2500 bytes in pieces of 1000 go out as 1000, 1000
  // and 500.
  for (size_t i = 0; i < plain.size(); i += piece) {
    EXPECT_TRUE((*enc)->write({plain.data() + i, std::min(piece, plain.size() - i)}));
  }
  EXPECT_TRUE((*enc)->close());
  EXPECT_EQ(sink.closes, 1);
  return sink.data;
}

struct Decrypted {
  Status status;
  std::string plain;
};

// Feeds the file in pieces until the first refusal. The sink's data comes back even on failure, so
// that callers can measure how much plaintext was let out before the error.
Decrypted decrypt(const std::string& file, AgeKeys keys, size_t piece = 777) {
  StringSink sink;
  auto dec = AgeDecryptor::create(std::move(keys), sink);
  Status status = ok();
  for (size_t i = 0; i < file.size() && status; i += piece) {
    status = dec->write({file.data() + i, std::min(piece, file.size() - i)});
  }
  // Truncation may show up only here: until the input ends, a full chunk could still have another
  // after it. After a failed write the first error is kept and close() is not called.
  if (status) status = dec->close();
  return {status, sink.data};
}

Status checkOnly(const std::string& file) {
  auto check = AgeDecryptor::createCheckOnly();
  OSTREL_TRY(check->write(file));
  return check->close();
}

TEST(AgeStream, RoundTripsAtEveryChunkBoundary) {
  KeyPair k;
  const size_t sizes[] = {0, 1, kAgeChunkSize - 1, kAgeChunkSize, kAgeChunkSize + 1, 2 * kAgeChunkSize,
                          3 * kAgeChunkSize + 5};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string plain = patternBytes(n, static_cast<uint32_t>(n));
    const std::string file = encrypt(plain, {k.identity.recipient}, 4096);
    // One sealed chunk per started 64 KiB, at least one.
    const size_t chunks = n == 0 ? 1 : (n + kAgeChunkSize - 1) / kAgeChunkSize;
    auto header = findAgeHeaderEnd(file);
    ASSERT_TRUE(header && *header);
    // The sum pins the file layout to the byte. At 65536 bytes there is one chunk; at 65537 there
    // are two, the second holding one byte and a tag of its own.
    EXPECT_EQ(file.size(), **header + kAgePayloadNonceSize + n + chunks * kPolyTagSize);
    // The first piece size passes each file in a single write. The last is one more than a sealed
    // chunk (65536 bytes and a 16-byte tag), so the write boundaries drift across the chunk
    // boundaries.
    for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{65553}}) {
      if (piece == 1 && n > kAgeChunkSize + 1) continue;  // byte by byte only for the small ones
      Decrypted d = decrypt(file, k.keys(), piece);
      ASSERT_TRUE(d.status) << d.status.error().message();
      EXPECT_EQ(d.plain, plain);
    }
    EXPECT_TRUE(checkOnly(file)) << checkOnly(file).error().message();
  }
}

TEST(AgeStream, AnyOfSeveralRecipientsOpensIt) {
  KeyPair daily, paper, stranger;
  const std::string file = encrypt("secret", {daily.identity.recipient, paper.identity.recipient});
  EXPECT_EQ(decrypt(file, daily.keys()).plain, "secret");
  EXPECT_EQ(decrypt(file, paper.keys()).plain, "secret");
  Decrypted none = decrypt(file, stranger.keys());
  ASSERT_FALSE(none.status);
  EXPECT_TRUE(none.status.error().is(ErrorKind::NoMatchingKey));
  EXPECT_EQ(none.status.error().message(), "没有与此文件匹配的私钥");
}

TEST(AgeStream, PassphraseFileOpensOnlyWithItsPassphrase) {
  StringSink sink;
  auto enc = AgeEncryptor::createForPassphrase("correct horse", 10, sink);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->write(std::string_view("identity text")));
  ASSERT_TRUE((*enc)->close());
  AgeKeys right, wrong;
  right.passphrase = SecretBytes("correct horse");
  // Differs by a trailing space alone, so a passphrase that was trimmed on the way would wrongly
  // open the file.
  wrong.passphrase = SecretBytes("correct horse ");
  EXPECT_EQ(decrypt(sink.data, std::move(right)).plain, "identity text");
  Decrypted d = decrypt(sink.data, std::move(wrong));
  ASSERT_FALSE(d.status);
  EXPECT_EQ(d.status.error().message(), "口令错误");
}

TEST(AgeStream, TamperingIsRefusedWithItsReasonAndNoForgedByteComesOut) {
  KeyPair k;
  // Gives chunks 0 to 2 full and chunk 3 with 100 bytes, so the cases can hit a first, a middle
  // and a short last chunk.
  const std::string plain = patternBytes(3 * kAgeChunkSize + 100, 7);
  const std::string file = encrypt(plain, {k.identity.recipient});
  const size_t header = **findAgeHeaderEnd(file);
  const size_t payload = header + kAgePayloadNonceSize;
  // File offset of sealed chunk i. It holds because every chunk before the last has the full
  // sealed size.
  auto chunkAt = [&](size_t i) { return payload + i * kAgeSealedChunkSize; };

  struct Case {
    const char* what;
    std::string file;
    // Empty when the case does not pin the message.
    std::string reason;
    size_t plainOut;  // bytes of plaintext let out before the refusal
    bool checkOnlySees;
  };
  std::string headerByte = file;
  headerByte[30] ^= 0x01;  // inside the stanza's ephemeral share
  std::string macByte = file;
  macByte[header - 10] ^= 0x01;
  std::string chunkByte = file;
  chunkByte[chunkAt(1) + 500] ^= 0x40;
  std::string nonceByte = file;
  // The payload key is derived from the nonce as well, so this damage appears as a failure of
  // chunk 0.
  nonceByte[header + 3] ^= 0x01;
  std::string swapped = file;
  // Both replacements copy from the untouched file; taking the second from swapped would put chunk
  // 1 back where it was.
  swapped.replace(chunkAt(0), kAgeSealedChunkSize, file, chunkAt(1), kAgeSealedChunkSize);
  swapped.replace(chunkAt(1), kAgeSealedChunkSize, file, chunkAt(0), kAgeSealedChunkSize);
  const std::string truncatedLast = file.substr(0, file.size() - 1);
  // Chunk 2 now ends the file but was not sealed as the last one, so it fails too and two chunks
  // of plaintext come out, not three.
  const std::string lastChunkGone = file.substr(0, chunkAt(3));
  const std::string trailing = file + "x";
  const std::string headerOnly = file.substr(0, header + 5);

  const Case cases[] = {
      {"flipped header byte", headerByte, "", 0, false},
      {"flipped MAC byte", macByte, "age 头部 MAC 校验失败: 头部被篡改或损坏", 0, false},
      {"flipped nonce byte", nonceByte,
       "age 数据块 0 (偏移 " + std::to_string(chunkAt(0)) + ") 认证失败: 数据被篡改或损坏", 0, false},
      {"flipped chunk byte", chunkByte,
       "age 数据块 1 (偏移 " + std::to_string(chunkAt(1)) + ") 认证失败: 数据被篡改或损坏", kAgeChunkSize, false},
      {"swapped chunks", swapped,
       "age 数据块 0 (偏移 " + std::to_string(chunkAt(0)) + ") 认证失败: 数据被篡改或损坏", 0, false},
      {"truncated last chunk", truncatedLast,
       "age 数据块 3 (偏移 " + std::to_string(chunkAt(3)) + ") 认证失败: 数据被截断、篡改或损坏",
       3 * kAgeChunkSize, false},
      {"last chunk missing", lastChunkGone,
       "age 数据块 2 (偏移 " + std::to_string(chunkAt(2)) + ") 认证失败: 数据被截断、篡改或损坏",
       2 * kAgeChunkSize, false},
      {"a byte after the last chunk", trailing,
       "age 数据块 3 (偏移 " + std::to_string(chunkAt(3)) + ") 认证失败: 数据被截断、篡改或损坏",
       3 * kAgeChunkSize, false},
      {"nonce cut short", headerOnly, "age 文件不完整: 缺少负载的 nonce", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decrypted d = decrypt(c.file, k.keys(), 10000);
    ASSERT_FALSE(d.status);
    if (!c.reason.empty()) {
      EXPECT_EQ(d.status.error().message(), c.reason);
    }
    EXPECT_EQ(d.plain.size(), c.plainOut);
    EXPECT_EQ(d.plain, plain.substr(0, c.plainOut));
    // Without a key, altered bytes go unnoticed, and so does a cut that leaves a possible length:
    // losing one byte still leaves 115 in the last chunk. The short nonce is the one case refused
    // here.
    EXPECT_EQ(!checkOnly(c.file), c.checkOnlySees);
  }
  // A last chunk that is full, with more after it.
  const std::string full = encrypt(plain.substr(0, 2 * kAgeChunkSize), {k.identity.recipient});
  // Chunk 1 is full and sealed as the last, so its size does not reveal that the data should end
  // there. The error must name the surplus bytes and not report a failed authentication.
  Decrypted extra = decrypt(full + std::string(kAgeSealedChunkSize, 'x'), k.keys());
  ASSERT_FALSE(extra.status);
  // chunkAt was computed from the other file; it fits this one because a single recipient of the
  // same kind gives a header of equal length.
  EXPECT_EQ(extra.status.error().message(),
            "age 数据在最后一块 (偏移 " + std::to_string(chunkAt(1)) + ") 之后还有多余字节");
  // The flipped share is a different point: no stanza opens, or the point is refused.
  Decrypted d = decrypt(headerByte, k.keys());
  EXPECT_FALSE(d.status);
}

TEST(AgeStream, CheckWithoutKeyRefusesImpossiblePayloadLengths) {
  KeyPair k;
  const std::string file = encrypt(patternBytes(kAgeChunkSize, 3), {k.identity.recipient});
  const size_t payload = **findAgeHeaderEnd(file) + kAgePayloadNonceSize;
  EXPECT_TRUE(checkOnly(file));
  // Only a tag left of a second chunk: an empty last chunk after a full one.
  EXPECT_FALSE(checkOnly(file + std::string(kPolyTagSize, 'x')));
  // Ten bytes are fewer than one tag, so they cannot be a chunk.
  EXPECT_FALSE(checkOnly(file.substr(0, payload + 10)));
  // The nonce is complete but no chunk follows; even an empty plaintext has one.
  EXPECT_FALSE(checkOnly(file.substr(0, payload)));
  auto error = checkOnly(file.substr(0, payload + 10));
  EXPECT_EQ(error.error().message(), "age 数据长度 10 字节不可能是完整的加密数据: 文件被截断或损坏");
  EXPECT_EQ(checkOnly("").error().message(), "age 文件为空");
}

}  // namespace
}  // namespace ostrel
