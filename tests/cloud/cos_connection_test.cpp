// Making a client, the connection test, and what the transport does with
// proxies, certificates and slow answers.

#include <sys/stat.h>

#include <chrono>

#include "absl/strings/str_split.h"
#include "cloud/cos_transport.h"
#include "cos_test_fixture.h"

namespace ostrel {
namespace {

using ConnectionTest = CosClientTest;

// The screen lines without their time stamps: "[check] COS 连接成功".
std::vector<std::string> logLines(const std::string& out) {
  std::vector<std::string> lines;
  // Skipping empty pieces drops the one after the final newline, and would drop a blank line in
  // the middle too, so the comparisons in these tests don't see blank lines.
  for (auto piece : absl::StrSplit(out, '\n', absl::SkipEmpty())) {
    std::string line(piece);
    // "[YYYY-MM-DD HH:MM:SS] "
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    // The shape is 22 characters long. Asking for more than that keeps line[i] in range below and
    // makes a line with a stamp but no text count as unstamped.
    bool stamped = line.size() > shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i) {
      // A 'd' in the shape accepts one decimal digit; each other character has to match literally.
      stamped = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    }
    // A line without a stamp is reported here and kept whole, so the caller's comparison shows it
    // as well. ASSERT_TRUE is no option in a function that returns a value.
    EXPECT_TRUE(stamped) << line;
    lines.push_back(stamped ? line.substr(shape.size()) : line);
  }
  return lines;
}

TEST_F(ConnectionTest, SuccessLogsBothCheckLines) {
  auto client = makeClient();
  ::testing::internal::CaptureStdout();
  // Capturing starts after the client is made, so output from making it is not part of the
  // comparison.
  auto tested = testCOSConnection(*client, cos_.bucket());
  std::string out = ::testing::internal::GetCapturedStdout();
  // Hands the captured text to TearDown(), which searches it for secret keys, "q-sign" and runs of
  // 40 hex digits.
  rememberOutput(out);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(tested) << tested.error().message();
  EXPECT_EQ(logLines(out),
            (std::vector<std::string>{"[check] 正在测试 COS 连接...", "[check] COS 连接成功"}));
  auto gets = cos_.requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "");  // no prefix, marker, delimiter or max-keys
}

TEST_F(ConnectionTest, AWrongSecretKeyGivesCossAnswerAndOnlyTheFirstLine) {
  Config cfg = cos_.config();
  cfg.Cos.SecretKey = "WrongSecretKeyForThisTest0123456789";
  // Making the client succeeds even with the wrong key, since nothing is sent yet; the refusal
  // comes with the first request. makeClient() also records this key, so TearDown() checks that it
  // shows up nowhere.
  auto client = makeClient(cfg);
  ::testing::internal::CaptureStdout();
  std::string text = failText(testCOSConnection(*client, cfg.Cos.Bucket));
  std::string out = ::testing::internal::GetCapturedStdout();
  rememberOutput(out);
  EXPECT_EQ(logLines(out), std::vector<std::string>{"[check] 正在测试 COS 连接..."});
  // Only the start is compared, because the request id that follows is not known in advance.
  EXPECT_TRUE(
      text.starts_with("COS 连接测试失败: COS 返回 403 SignatureDoesNotMatch: "
                       "The Signature you specified is invalid. (RequestId: "))
      << text;
}

TEST_F(ConnectionTest, NoNetworkAnswerFailsWithTheTransportError) {
  Config cfg = cos_.config();
  // Port 1 on the local machine stands in for a proxy that does not answer, so the request ends
  // before COS can give any status.
  testing::ScopedEnv deadProxy({{"HTTPS_PROXY", "http://127.0.0.1:1"}}, {});
  auto client = makeClient(cfg);
  ::testing::internal::CaptureStdout();
  std::string text = failText(testCOSConnection(*client, cfg.Cos.Bucket));
  rememberOutput(::testing::internal::GetCapturedStdout());
  // The second prefix tells a transport failure from an answer by COS, which reads "COS 返回 403
  // ..." in the test above.
  EXPECT_TRUE(text.starts_with("COS 连接测试失败: 请求 COS 失败: ")) << text;
}

TEST_F(ConnectionTest, EndpointsFollowTheCosNamingAndNothingIsSentWhenMade) {
  auto client = makeClient();
  EXPECT_EQ(client->bucketEndpoint(),
            "https://ostrel-test-1250000000.cos.ap-guangzhou.myqcloud.com");
  EXPECT_EQ(client->serviceEndpoint(), "https://cos.ap-guangzhou.myqcloud.com");
  Config empty;
  auto blank = createCOSClient(empty);  // empty names are left to the first request
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)->bucketEndpoint(), "https://.cos..myqcloud.com");
  EXPECT_TRUE(cos_.requests().empty());
}

TEST_F(ConnectionTest, NamesAHostCannotHoldFailAtTheBucketUrl) {
  struct Case {
    const char* bucket;
    const char* region;
    const char* want;
  } cases[] = {
      {"my bucket", "ap-guangzhou",
       "构造 Bucket URL 失败: URL \"https://my bucket.cos.ap-guangzhou.myqcloud.com\" "
       "的主机名含有不允许的字符 \" \""},
      {"good-1250000000", "ap guangzhou", "构造 Bucket URL 失败: "},
      {"good-1250000000", "ap-guangzhou/x", "构造 Bucket URL 失败: "},
      {"a/b", "ap-guangzhou", "构造 Bucket URL 失败: "},
      {"a:1", "ap-guangzhou", "构造 Bucket URL 失败: "},
      {"a@b", "ap-guangzhou", "构造 Bucket URL 失败: "},
      {"桶", "ap-guangzhou", "构造 Bucket URL 失败: "},
      {"tab\there", "ap-guangzhou", "的主机名含有不允许的字符 \\x09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket + std::string(" / ") + c.region);
    Config cfg = cos_.config();
    cfg.Cos.Bucket = c.bucket;
    cfg.Cos.Region = c.region;
    // Calls createCOSClient() directly, because makeClient() expects success.
    std::string text = failText(createCOSClient(cfg));
    // Searched anywhere in the text, since the tab case gives only the tail of the message: a
    // space is shown quoted, a tab as \x09.
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("构造 Bucket URL 失败: ")) << text;
  }
}

TEST_F(ConnectionTest, ACertificateTheTrustStoreDoesNotKnowFails) {
  auto client = makeClient();
  {
    // The client already exists when the variable is removed, so the test also needs the trust
    // store setting to be read when connecting, not when the client is made.
    testing::ScopedEnv systemStore({}, {"SSL_CERT_FILE"});
    std::string text = failText(client->listObjects({}));
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  }
  {
    // A trust store that holds some other CA.
    testing::CosServer other;
    testing::ScopedEnv otherStore({{"SSL_CERT_FILE", other.caFile()}}, {});
    std::string text = failText(client->listObjects({}));
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  }
  // The handshake failed: no request reached the API.
  EXPECT_TRUE(cos_.requests("GET").empty());
  // One tunnel for each of the two failed calls: the proxy was reached, the handshake inside the
  // tunnel failed, and the client did not try again.
  EXPECT_EQ(cos_.requests("CONNECT").size(), 2u);
  // Both scopes have ended and restored the environment, so the same client has to pick up the
  // right CA again.
  EXPECT_TRUE(client->listObjects({}));
}

TEST_F(ConnectionTest, SslCertDirServesAsTheTrustStore) {
  // A hashed certificate directory holding the server's CA, as OpenSSL reads it.
  const std::string dir = work_ / "certs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  testing::writeTextFile(dir + "/test-ca.pem", testing::readTextFile(cos_.caFile()));
  // OpenSSL finds a CA in a directory by a file name made from the subject's hash. Without the
  // links that rehash creates, test-ca.pem would not be found.
  auto rehash = testing::runProcess({"/usr/bin/openssl", "rehash", dir});
  ASSERT_EQ(rehash.status, 0) << rehash.out << rehash.err;
  // With SSL_CERT_FILE removed, only the directory can make the handshake succeed.
  testing::ScopedEnv store({{"SSL_CERT_DIR", dir}}, {"SSL_CERT_FILE"});
  auto listed = makeClient()->listObjects({});
  EXPECT_TRUE(listed) << listed.error().message();
}

TEST_F(ConnectionTest, TheProxyIsTakenFromEitherLetterCase) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(name);
    // The name under test stands in both lists, so this relies on ScopedEnv clearing before it
    // sets.
    testing::ScopedEnv only({{name, cos_.proxyUrl()}}, {"HTTPS_PROXY", "https_proxy"});
    const size_t before = cos_.requests("CONNECT").size();
    auto client = makeClient();
    auto listed = client->listObjects({});
    EXPECT_TRUE(listed) << listed.error().message();
    // The server's record grows over both passes, hence the comparison with the count taken
    // before.
    EXPECT_EQ(cos_.requests("CONNECT").size(), before + 1);
  }
}

TEST_F(ConnectionTest, NoProxyBypassesTheProxy) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    // Three forms of entry: a domain suffix, the wildcard, and the exact host name.
    for (const char* value :
         {".myqcloud.com", "*", "ostrel-test-1250000000.cos.ap-guangzhou.myqcloud.com"}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      testing::ScopedEnv bypass({{name, value}}, {});
      auto client = makeClient();
      // Straight to the real host name: it does not resolve here, or is not
      // the test server; either way the request fails without the proxy.
      failText(client->listObjects({}));
    }
  }
  // Covers all six passes: not even a CONNECT reached the test server.
  EXPECT_TRUE(cos_.requests().empty());
}

TEST_F(ConnectionTest, ResponseHeadersLaterThanTheLimitFailTheRequest) {
  TransportSettings quick;
  // Shortens the wait, which is a minute with the settings makeClient() uses.
  quick.responseHeaderTimeout = absl::Seconds(2);
  auto client = createCOSClientWithSettings(cos_.config(), quick);
  ASSERT_TRUE(client);
  const std::string data = patternBytes(2'000'000);
  StringReader reader(data);
  // The server's answer comes far later than the limit, so that the
  // request ending before it shows the limit at work however slow the
  // machine is.
  constexpr auto kServerDelay = std::chrono::seconds(60);
  cos_.delayHeadersNext("PUT", absl::FromChrono(kServerDelay));
  auto start = std::chrono::steady_clock::now();
  std::string text = failText((*client)->putObject("backup/slow.tar.zst", reader, 2'000'000));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "请求 COS 失败: 请求发出后 2s 内没有收到响应头");
  EXPECT_TRUE(reader.sawEnd);  // the whole body went out before the wait began
  // The lower bound shows that the client waited out its limit and did not fail early for another
  // reason.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, kServerDelay);

  cos_.delayHeadersNext("GET", absl::Seconds(6));
  // A request without a body falls under the same limit, and the client still works after the
  // first timeout.
  text = failText((*client)->listObjects({}));
  EXPECT_EQ(text, "请求 COS 失败: 请求发出后 2s 内没有收到响应头");
}

TEST_F(ConnectionTest, AnswersWithinTheLimitAreWaitedFor) {
  auto client = makeClient();
  // Slow, but far below the default limit, so the answer has to be accepted.
  cos_.delayHeadersNext("GET", absl::Milliseconds(1500));
  auto listed = client->listObjects({});
  EXPECT_TRUE(listed) << listed.error().message();
}

}  // namespace
}  // namespace ostrel
