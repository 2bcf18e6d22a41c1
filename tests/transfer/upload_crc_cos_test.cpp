// The CRC-64 check of a single PUT against the COS test server.

#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "cloud/crc64.h"
#include "cloud/upload.h"
#include "gmock/gmock.h"
#include "support/pattern_bytes.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using testing::linesStartingWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every upload here goes to this one key, so the object checks in each test look at the same name.
const char* const kKey = "backup/backup-20250101-020000.tar.zst";

// Hands out a string in memory as an upload body. It keeps a reference, not a copy, so the string
// must outlive the reader; a temporary passed in would dangle.
class StringReader final : public BodyReader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  Result<Chunk> read(char* buf, size_t len) override {
    // Capped by what is left, so a read after the end copies nothing and reports the end again.
    const size_t n = std::min(len, s_.size() - at_);
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    // The end comes with the last bytes, not in an empty read afterwards.
    return Chunk{n, at_ == s_.size()};
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

class UploadCrcTest : public TransferCosTest {
 protected:
  void SetUp() override {
    TransferCosTest::SetUp();
    // 2,000,017 bytes. The same bytes stay in data_, which the tests compare with the stored
    // object and compute the local CRC from.
    data_ = testing::patternBytes(2 * 1000 * 1000 + 17);
    testing::writeTextFile(file_, data_);
  }

  std::vector<std::string> warnings() { return linesStartingWith(logged(), "[warn] "); }

  testing::TempDir files_;
  // Built from files_, so files_ has to be declared first: members are initialised in the order of
  // declaration.
  std::string file_ = files_ / "backup-20250101-020000.tar.zst";
  std::string data_;
};

// Calls putObject on the client directly, so the retries of uploadToCOS play no part and the
// header of one answer is compared.
TEST_F(UploadCrcTest, OurCrcEqualsTheServersHeaderForNineMegabytes) {
  const std::string body = testing::patternBytes(9 * 1000 * 1000);
  StringReader reader(body);
  auto answer = client_->putObject("crc/nine.bin", reader, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->Crc64ecma.has_value());
  // The header carries the CRC as decimal text, so the local value is turned into decimal too.
  EXPECT_EQ(*answer->Crc64ecma, absl::StrCat(crc64Update(0, body.data(), body.size())));
}

TEST_F(UploadCrcTest, BodyDamagedOnceIsSentAgainAndStoredExactly) {
  cos_.damageNext("PUT", 1);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  // The damaged PUT and the one that repaired it.
  EXPECT_EQ(cos_.requests("PUT").size(), 2u);

  const std::string local = absl::StrCat(crc64Update(0, data_.data(), data_.size()));
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0],
              StartsWith("[warn] 上传失败，准备重试（第 1/3 次，500ms 后重试）：校验失败: "
                         "本地 CRC64 " +
                         local + "，COS 返回 "));
  // MatchesRegex has to match the whole line, so nothing may follow the digits. The server's value
  // itself is left open because the test doesn't know which bytes were damaged.
  EXPECT_THAT(warns[0], MatchesRegex(".*COS 返回 [0-9]+"));
  EXPECT_EQ(logged().back(), "[upload] 文件上传完成");
}

TEST_F(UploadCrcTest, ThreeDamagedAttemptsFailAndTheDamagedObjectIsRemoved) {
  cos_.damageNext("PUT", 3);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(),
              StartsWith("上传文件到 COS 失败（已重试 3 次）：校验失败: 本地 CRC64 "));
  // Three attempts have two pauses between them, the second twice as long, and none after the
  // last.
  EXPECT_EQ(pauses_, (std::vector<absl::Duration>{absl::Milliseconds(500), absl::Seconds(1)}));
  EXPECT_TRUE(linesStartingWith(logged(), "[upload] 文件上传完成").empty());

  // The bucket held the third attempt's damaged bytes; retention must not
  // find them as a backup.
  EXPECT_FALSE(cos_.hasObject(kKey));
  EXPECT_EQ(cos_.requests("DELETE").size(), 1u);
  auto warns = warnings();
  // Two retry warnings, then the one about the removal; the third failure is reported as the
  // result's error instead.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[2], std::string("[warn] 已删除 COS 上已损坏的文件: ") + kKey);
}

TEST_F(UploadCrcTest, AFailedDeleteOfTheDamagedObjectIsLoggedBesideTheUploadsError) {
  cos_.damageNext("PUT", 3);
  // One refusal is enough for the warning below, so the delete must not be repeated.
  cos_.failNext("DELETE", 1, 503);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  // The failed delete must not replace the reason the upload failed.
  EXPECT_THAT(result.error().message(),
              StartsWith("上传文件到 COS 失败（已重试 3 次）：校验失败: 本地 CRC64 "));
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_THAT(warns[2], StartsWith(std::string("[warn] 删除 COS 上已损坏的文件 ") + kKey +
                                   " 失败: COS 返回 503 "));
}

TEST_F(UploadCrcTest, ADamagedObjectOfAnEarlierAttemptIsRemovedAfterTheLastFails) {
  // Attempts 1 and 2 stored damaged bytes, the last one was refused: the
  // object of attempt 2 is still under the backup's name, so it is looked
  // at and removed.
  cos_.damageNext("PUT", 2);
  // The second pause lies between attempts 2 and 3, so the refusal armed here falls on the third
  // PUT.
  onPause = [this] {
    if (pauses_.size() == 2) cos_.failNext("PUT", 1, 500);
  };
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("COS 返回 500"));
  EXPECT_FALSE(cos_.hasObject(kKey));
  // The last answer was a plain refusal, so a HEAD has to find out what is stored before anything
  // is deleted.
  EXPECT_EQ(cos_.requests("HEAD").size(), 1u);
  EXPECT_EQ(cos_.requests("DELETE").size(), 1u);
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[2], std::string("[warn] 已删除 COS 上已损坏的文件: ") + kKey);
}

// No attempt failed its CRC check, so there is no damaged object to look for or remove.
TEST_F(UploadCrcTest, AnUploadRefusedEveryTimeLooksAtNothing) {
  cos_.failNext("PUT", 3, 503);
  ASSERT_FALSE(uploadToCOS(*client_, file_, kKey).has_value());
  EXPECT_TRUE(cos_.requests("HEAD").empty());
  EXPECT_TRUE(cos_.requests("DELETE").empty());
}

TEST_F(UploadCrcTest, AtTheLimitItIsOnePutAndAboveItCosRefuses) {
  // The server's limit stands in for COS's 5 GiB: at the limit the single PUT
  // is taken; one byte over it COS answers EntityTooLarge, which is why
  // larger archives go multipart.
  cos_.setMaxSinglePut(static_cast<int64_t>(data_.size()));
  ASSERT_TRUE(uploadToCOS(*client_, file_, kKey).has_value());
  // Only the server's limit moves, to 2,000,016 bytes; the client still sends the file as one PUT.
  cos_.setMaxSinglePut(static_cast<int64_t>(data_.size()) - 1);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("COS 返回 400 EntityTooLarge"));
}

}  // namespace
}  // namespace ostrel
