// The ranged GET of a restore from the index: exactly the bytes asked for,
// resumed from the byte reached after a broken answer, and refused when the
// object changed or the range is not there.
#include <string>

#include "cloud/range_download.h"
#include "cloud/retry.h"
#include "cloud/cos_test_fixture.h"

namespace ostrel {
namespace {

class RangeDownload : public CosClientTest {
 protected:
  void SetUp() override {
    setRetryPauseForTesting([](absl::Duration) {});
    client_ = makeClient();
    data_ = patternBytes(300000);
    cos_.putObject(kKey, data_);
  }
  void TearDown() override {
    setRetryPauseForTesting({});
    CosClientTest::TearDown();
  }

  Result<std::string> get(int64_t first, int64_t last, const RangeOptions& options = {}) {
    std::string got;
    auto answer = downloadRange(
        *client_, kKey, first, last,
        [&](std::span<const char> b) {
          got.append(b.data(), b.size());
          return ok();
        },
        options);
    if (!answer) return std::unexpected(answer.error());
    EXPECT_EQ(answer->size, static_cast<int64_t>(data_.size()));
    return got;
  }

  static constexpr const char* kKey = "backup/object.tar.zst";
  std::shared_ptr<CosClient> client_;
  std::string data_;
};

TEST_F(RangeDownload, GivesExactlyTheBytesAskedForAndResumesWhereAnAnswerBroke) {
  struct Case {
    int64_t first, last;
    int resets;  // answers cut halfway before the one that arrives
  };
  const Case cases[] = {{0, 0, 0}, {1000, 1999, 0}, {0, 299999, 0}, {299990, 299999, 0},
                        {5000, 250000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    if (c.resets > 0) cos_.resetNext("GET", c.resets);
    auto got = get(c.first, c.last);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data_.substr(static_cast<size_t>(c.first),
                                 static_cast<size_t>(c.last - c.first + 1)));
  }
  // What the server saw: each attempt from the byte reached (the answer of
  // 245001 bytes cut halfway, then the rest of it cut halfway).
  const auto gets = cos_.requests("GET");
  ASSERT_GE(gets.size(), 3u);
  EXPECT_NE(gets[gets.size() - 3].note.find("range=bytes=5000-250000"), std::string::npos);
  EXPECT_NE(gets[gets.size() - 2].note.find("range=bytes=127500-250000"), std::string::npos);
  EXPECT_NE(gets.back().note.find("range=bytes=188750-250000"), std::string::npos)
      << gets.back().note;
}

TEST_F(RangeDownload, RefusesAMissingRangeAChangedObjectAndStopsForItsConsumer) {
  EXPECT_TRUE(failText(get(300000, 300010)).starts_with("COS 返回 416")) << texts_.back();
  RangeOptions other;
  other.expect = RangedObject{123, ""};
  EXPECT_EQ(failText(get(0, 9, other)), "备份在下载过程中被改变（长度或 ETag 与开始时不同）");
  auto stopped = downloadRange(*client_, kKey, 0, 299999, [](std::span<const char>) -> Status {
    return std::unexpected(Error("写入停止"));
  });
  EXPECT_EQ(failText(stopped), "写入停止");
  CancelToken cancel = CancelToken::create();
  cancel.cancel();
  RangeOptions cancelled;
  cancelled.cancel = cancel;
  auto none = get(0, 9, cancelled);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace ostrel
