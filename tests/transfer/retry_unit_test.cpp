// The one retry loop of the transfers: which failures it tries again, and
// its cancellation.
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cloud/retry.h"
#include "gtest/gtest.h"

namespace ostrel {
namespace {

// Replaces the waiting between attempts by a recorder, so the tests run without delay and can
// count the pauses.
class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    setRetryPauseForTesting([this](absl::Duration d) { pauses_.push_back(d); });
  }
  // The hook captures this fixture and lives outside it, so it must be removed before the fixture
  // is destroyed.
  void TearDown() override { setRetryPauseForTesting({}); }
  std::vector<absl::Duration> pauses_;
};

TEST_F(Retry, TriesAgainUnlessTheErrorSaysItCannotHelp) {
  struct Case {
    const char* name;
    Error error;
    // Three attempts is the loop's limit here; 1 means the error's kind stopped it at once.
    int wantAttempts;
  } cases[] = {
      {"a failure", Error("COS 返回 500", ErrorKind::CosRefused), 3},
      {"a permanent one", permanentError(Error("COS 返回 404", ErrorKind::NotFound)), 1},
      {"a cancelled one", cancelledError(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    int attempts = 0;
    std::vector<int> warned;
    Status result = withRetries(
        [&](int) -> Status {
          ++attempts;
          return std::unexpected(c.error);
        },
        [&](int attempt, absl::Duration, const Error&) { warned.push_back(attempt); });
    ASSERT_FALSE(result.has_value());
    // The error comes back as it was: its text and its kinds.
    EXPECT_EQ(result.error().message(), c.error.message());
    EXPECT_EQ(result.error().is(ErrorKind::NotFound), c.error.is(ErrorKind::NotFound));
    EXPECT_EQ(attempts, c.wantAttempts);
    // Warnings and pauses fall between attempts, so there is one fewer of each: 3 attempts give 2,
    // and a single attempt gives none.
    EXPECT_EQ(warned.size(), static_cast<size_t>(c.wantAttempts - 1));
    EXPECT_EQ(pauses_.size(), static_cast<size_t>(c.wantAttempts - 1));
  }
  // The wait doubles from the first failure to the second.
  EXPECT_EQ(retryBackoff(1), absl::Milliseconds(500));
  EXPECT_EQ(retryBackoff(2), absl::Seconds(1));
}

TEST_F(Retry, ACancelledTokenEndsTheLoopBeforeTheNextAttempt) {
  const CancelToken cancel = CancelToken::create();
  int attempts = 0;
  Status result = withRetries(
      [&](int) -> Status {
        ++attempts;
        // The attempt's own error could be retried, but the loop sees the token first and returns
        // Cancelled in place of that error.
        cancel.cancel();  // while the first attempt runs
        return std::unexpected(Error("请求 COS 失败: 连接被重置"));
      },
      nullptr, {.cancel = cancel});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(ErrorKind::Cancelled)) << result.error().message();
  EXPECT_EQ(attempts, 1);

  // Cancelled before the loop: no attempt at all.
  attempts = 0;
  // This attempt would succeed, so the Cancelled result and the count of 0 show that it was not
  // called.
  result =
      withRetries([&](int) -> Status { return ++attempts, ok(); }, nullptr, {.cancel = cancel});
  EXPECT_TRUE(!result.has_value() && result.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(attempts, 0);
}

TEST(CancelTokens, ChildrenFollowTheirParentAndNotTheOtherWay) {
  // A default-constructed token has nothing to cancel, so cancel() has no effect on it.
  const CancelToken never;
  never.cancel();
  EXPECT_FALSE(never.cancelled());

  const CancelToken parent = CancelToken::create();
  const CancelToken child = parent.child();
  // A copy shares the state of its source, unlike a child, which can be cancelled alone.
  const CancelToken copy = child;
  child.cancel();
  EXPECT_TRUE(copy.cancelled());
  EXPECT_FALSE(parent.cancelled());
  // Made after its sibling was cancelled, and still live until the parent is cancelled.
  const CancelToken other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.cancelled());
  EXPECT_TRUE(other.check().error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace ostrel
