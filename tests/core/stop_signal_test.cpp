// The stop-signal scope of an operation, with real signals sent to this
// process.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "absl/time/time.h"
#include "core/cancel.h"
#include "gtest/gtest.h"

namespace ostrel {
namespace {

using std::chrono::steady_clock;

// Counts signals that reach the handling installed before a scope. It is atomic because a signal
// handler changes it while the test code reads it.
std::atomic<int> seenBefore{0};
void countSignal(int) { seenBefore.fetch_add(1); }

// Waits for `token` to be cancelled, at most `limit`.
bool waitCancelled(const CancelToken& token, std::chrono::seconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto end = steady_clock::now() + limit;
  while (!token.cancelled() && steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Read once more after the loop, so a cancellation that arrives during the last sleep still
  // counts.
  return token.cancelled();
}

// The handling before the scope: a counter.
class StopSignalScopeTest : public ::testing::Test {
 protected:
  // The counter is global and keeps its value between tests, so it is cleared here. The handler
  // goes in before a test builds its scope, which makes it the handling the scope has to bring
  // back.
  void SetUp() override {
    seenBefore = 0;
    struct sigaction count {};
    count.sa_handler = countSignal;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &count, &oldInt_), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &count, &oldTerm_), 0);
  }
  // Signal handling belongs to the whole process; without this, later tests would run with the
  // counter installed.
  void TearDown() override {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

TEST_F(StopSignalScopeTest, TheFirstSignalCancelsAndTheHandlingBeforeComesBack) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      StopSignalScope scope("正在取消备份...");
      EXPECT_FALSE(scope.token().cancelled());
      EXPECT_FALSE(scope.signalled());
      ::raise(sig);
      // Checked without waiting: the cancellation has to be in effect by the time raise returns.
      EXPECT_TRUE(scope.token().cancelled());
      EXPECT_TRUE(scope.signalled());
    }
    // With no grace the scope uses the signal up, so the counter stays at 0 even after the scope
    // has ended.
    EXPECT_EQ(seenBefore.load(), 0);
    ::raise(sig);
    EXPECT_EQ(seenBefore.load(), 1);
    seenBefore = 0;
  }
}

TEST_F(StopSignalScopeTest, WithAGraceTheFirstSignalWaitsAndASecondCancelsAtOnce) {
  {
    // A minute is far longer than the test takes, so only the second signal can cause the
    // cancellation. It is a different signal on purpose: the two kinds count together.
    StopSignalScope scope("正在取消备份...", absl::Seconds(60));
    ::raise(SIGTERM);
    EXPECT_FALSE(scope.token().cancelled());
    ::raise(SIGINT);
    EXPECT_TRUE(scope.token().cancelled());
  }
  // The first signal is handed on to the handling before, once.
  EXPECT_EQ(seenBefore.load(), 1);

  seenBefore = 0;
  {
    StopSignalScope scope("正在取消备份...", absl::Milliseconds(200));
    const auto sent = steady_clock::now();
    ::raise(SIGTERM);
    EXPECT_TRUE(waitCancelled(scope.token(), std::chrono::seconds(10)));
    // The start time is taken before the signal is sent, so the measured time cannot be shorter
    // than the grace itself.
    EXPECT_GE(steady_clock::now() - sent, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(seenBefore.load(), 1);
}

TEST_F(StopSignalScopeTest, WithoutASignalNothingIsCancelledNorHandedOn) {
  { StopSignalScope scope("正在取消恢复...", absl::Seconds(12)); }
  { StopSignalScope scope("正在取消恢复..."); }
  EXPECT_EQ(seenBefore.load(), 0);
}

}  // namespace
}  // namespace ostrel
