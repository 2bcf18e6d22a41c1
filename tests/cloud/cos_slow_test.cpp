// A server that takes the whole body and then sends no response headers for
// more than a minute makes the request fail, with the program's own settings.

#include <chrono>

#include "cos_test_fixture.h"

namespace ostrel {
namespace {

using SlowTest = CosClientTest;

TEST_F(SlowTest, NoResponseHeadersForAMinuteAfterTheBodyFailsThePut) {
  auto client = makeClient();
  const std::string data = patternBytes(3'000'000);
  StringReader reader(data);
  // The request ends before the server's late answer would come.
  constexpr auto kServerDelay = std::chrono::seconds(90);
  cos_.delayHeadersNext("PUT", absl::FromChrono(kServerDelay));
  auto start = std::chrono::steady_clock::now();
  std::string text = failText(client->putObject("backup/slow.tar.zst", reader, 3'000'000));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "请求 COS 失败: 请求发出后 1m0s 内没有收到响应头");
  EXPECT_TRUE(reader.sawEnd);
  EXPECT_GE(took, std::chrono::seconds(60));
  EXPECT_LT(took, kServerDelay);
}

}  // namespace
}  // namespace ostrel
