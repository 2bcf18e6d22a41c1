// The four COS requests through real HTTPS to the COS test server.

#include <set>
#include <thread>

#include "absl/strings/str_format.h"
#include "cos_test_fixture.h"

namespace ostrel {
namespace {

using RequestsTest = CosClientTest;

TEST_F(RequestsTest, ListingWithoutOptionsSendsNoQuery) {
  // Stored on the server directly, not through the client, so the listing is the client's only
  // request.
  cos_.putObject("a.txt", "x");
  auto client = makeClient();
  auto listed = client->listObjects({});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Keys, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(listed->IsTruncated);
  auto gets = cos_.requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].status, 200);
  // A listing addresses the bucket itself, so the request carries no key.
  EXPECT_EQ(gets[0].key, "");
  EXPECT_EQ(gets[0].query, "");
}

TEST_F(RequestsTest, ListingFollowsMarkersAcrossPagesInByteOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 2300; ++i) want.push_back(absl::StrFormat("backup/backup-%05d.tar.zst", i));
  // Keys whose marker needs careful encoding and signing.
  for (std::string k : {"backup/备份 每日/x.tar.zst", "backup/a+b&c=d/e.zst", "backup/~u*!'()",
                        "backup/Z upper", "backup/q?x=1#f%41"}) {
    want.push_back(k);
  }
  cos_.seedKeys(want);
  // Near misses around the prefix: "backup" lacks the slash and "backuq" sorts just past the
  // wanted keys. None of the three may appear in the result.
  cos_.seedKeys({"other/backup-00001.tar.zst", "backuq", "backup"});
  // std::string compares bytes as unsigned values, so the key with Chinese characters sorts after
  // the ASCII ones, as in the server's listing.
  std::sort(want.begin(), want.end());  // byte order

  auto client = makeClient();
  std::vector<std::string> got;
  ListObjectsOptions options{.Prefix = "backup/", .Marker = "", .MaxKeys = 1000};
  int pages = 0;
  for (;;) {
    auto page = client->listObjects(options);
    ASSERT_TRUE(page) << page.error().message();
    ++pages;
    ASSERT_LE(page->Keys.size(), 1000u);
    got.insert(got.end(), page->Keys.begin(), page->Keys.end());
    // Leaves before looking at NextMarker, which is needed only when another page follows.
    if (!page->IsTruncated) break;
    ASSERT_FALSE(page->NextMarker.empty());
    // The marker is the last key already delivered, and the next page starts after it. Starting at
    // it would put that key into the result twice.
    EXPECT_EQ(page->NextMarker, page->Keys.back());
    options.Marker = page->NextMarker;
  }
  // 2300 numbered keys and 5 special ones make 2305, so the pages hold 1000, 1000 and 305.
  EXPECT_EQ(pages, 3);
  // Comparing the whole list catches lost, repeated and misplaced keys at page borders.
  EXPECT_EQ(got, want);

  auto gets = cos_.requests("GET");
  ASSERT_EQ(gets.size(), 3u);
  // The empty marker is left out of the query altogether, and the slash in the prefix is
  // percent-encoded.
  EXPECT_EQ(gets[0].query, "prefix=backup%2F&max-keys=1000");
  EXPECT_NE(gets[1].query.find("marker="), std::string::npos);
}

TEST_F(RequestsTest, ListingReportsTruncatedPageWithoutNextMarkerAsIs) {
  cos_.seedKeys({"k1", "k2", "k3"});
  cos_.omitNextMarker();
  auto page = makeClient()->listObjects({.Prefix = "", .Marker = "", .MaxKeys = 2});
  ASSERT_TRUE(page) << page.error().message();
  // The client does not make up a marker from the last key, so a caller that pages has to handle a
  // truncated page with an empty NextMarker.
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_EQ(page->NextMarker, "");
  EXPECT_EQ(page->Keys, (std::vector<std::string>{"k1", "k2"}));
}

TEST_F(RequestsTest, TheListingFailsAtTheAskedPageOnly) {
  std::vector<std::string> keys;
  for (int i = 0; i < 25; ++i) keys.push_back(absl::StrFormat("k%02d", i));
  cos_.seedKeys(keys);
  cos_.failListingPage(2);
  auto client = makeClient();
  ListObjectsOptions options{.Prefix = "", .Marker = "", .MaxKeys = 10};
  auto first = client->listObjects(options);
  ASSERT_TRUE(first) << first.error().message();
  // Page one holds k00 to k09, so the marker is "k09" and page two starts at "k10".
  options.Marker = first->NextMarker;
  std::string text = failText(client->listObjects(options));
  EXPECT_TRUE(text.starts_with("COS 返回 500 InternalError: ")) << text;
  // The same options work the second time because the failure is injected once. That also shows
  // the client does not retry by itself: a hidden retry would have turned the failed call into a
  // success.
  auto again = client->listObjects(options);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Keys.front(), "k10");
}

TEST_F(RequestsTest, PutStreamsAMultiMegabyteBodyByteForByte) {
  // The 7 extra bytes leave a short last chunk instead of a body that divides evenly.
  const std::string data = patternBytes(9 * 1000 * 1000 + 7);
  StringReader reader(data, 100 * 1000);
  const std::string key = "backup/backup-20240101-020000.tar.zst";
  auto put = makeClient()->putObject(key, reader, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(put) << put.error().message();
  auto stored = cos_.readObject(key);
  ASSERT_TRUE(stored.has_value());
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the size, not two bodies of nine
  // megabytes.
  EXPECT_TRUE(*stored == data) << "stored " << stored->size() << " bytes";
  // Read to its end, in pieces, never all at once.
  EXPECT_TRUE(reader.sawEnd);
  // 9,000,007 bytes at no more than 100,000 a call need at least 91 reads, so the bound holds
  // whatever buffer size the client offers.
  EXPECT_GE(reader.calls, 90);
  auto puts = cos_.requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].status, 200);
}

TEST_F(RequestsTest, PutOfAnEmptyBodyStillReadsTheReaderToItsEnd) {
  StringReader reader("");
  auto put = makeClient()->putObject("empty.tar.zst", reader, 0);
  ASSERT_TRUE(put) << put.error().message();
  // For an empty body the first read already returns zero bytes together with the end mark, so one
  // call is enough. Skipping the read because the length is 0 would leave a reader that has data
  // undetected.
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(cos_.readObject("empty.tar.zst"), std::optional<std::string>(""));
}

TEST_F(RequestsTest, PutFailsAndStoresNothingWhenTheBodyIsNotTheAnnouncedLength) {
  // actual is what the reader holds and announced is the length passed to putObject(). failAt
  // makes the first read at or past that position return an error.
  struct Case {
    const char* name;
    size_t actual;
    int64_t announced;
    std::optional<size_t> failAt;
    const char* wantText;
  } cases[] = {
      {"ends early", 2'000'000, 3'000'000, std::nullopt, "上传数据在 2000000 字节处提前结束"},
      {"runs on", 3'000'000, 2'000'000, std::nullopt, "上传数据比声明的长度 2000000 字节更长"},
      {"read error", 3'000'000, 3'000'000, 1'000'000, "读取上传数据失败: 磁盘读取出错"},
      {"runs on, small", 11, 10, std::nullopt, "更长"},
  };
  auto client = makeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(patternBytes(c.actual));
    reader.failAt = c.failAt;
    // The case name serves as the object key, so the check below looks at this case's object
    // alone.
    std::string text = failText(client->putObject(c.name, reader, c.announced));
    EXPECT_NE(text.find(c.wantText), std::string::npos) << text;
    // Matters most for "runs on": the announced 2,000,000 bytes do exist, so the surplus has to be
    // noticed before the server holds a complete body.
    EXPECT_FALSE(cos_.hasObject(c.name));
  }
  // The client is still usable afterwards.
  StringReader good("fine");
  EXPECT_TRUE(client->putObject("after", good, 4));
}

TEST_F(RequestsTest, KeysOfEveryShapeAreSignedSentAndStoredAsTheyAre) {
  // The server must see these paths unchanged. Resolving "..", dropping "." or merging "//" would
  // name another object, and the names with "?", "#" or "%41" would be cut or decoded if sent raw.
  const char* keys[] = {
      "备份/每日备份 文件.tar.zst",
      "my backups/backup 2024 01 01.tar.zst",
      "a+b/c+d=e.tar.zst",
      "~tmp/*draft*!(1)'x'.tar.zst",
      "q?x=1&y=2#frag%41.zst",
      "a//b/../c/./d.zst",
      "../escape.tar.zst",
      ".hidden",
      "a/b/c/d/e/f/g/backup-20240101-020000.tar.zst",
  };
  auto client = makeClient();
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // Each object holds its own key as content, so a mix-up between keys shows as wrong data.
    StringReader reader(key);
    // strlen counts bytes, not characters, which is the length the body needs for the Chinese key.
    auto put = client->putObject(key, reader, static_cast<int64_t>(strlen(key)));
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(cos_.readObject(key), std::optional<std::string>(key));
  }
  std::vector<std::string> want(std::begin(keys), std::end(keys));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cos_.keys(), want);
  auto listed = client->listObjects({});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Keys, want);
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    auto del = client->deleteObject(key);
    ASSERT_TRUE(del) << del.error().message();
    EXPECT_FALSE(cos_.hasObject(key));
  }
  // Nothing was written outside the store.
  EXPECT_FALSE(testing::pathExists(cos_.dataDir() + "/escape.tar.zst"));
}

TEST_F(RequestsTest, DeleteRemovesTheObjectAndAMissingKeyIsNoError) {
  cos_.putObject("backup/old.tar.zst", "old");
  cos_.putObject("backup/keep.tar.zst", "keep");
  auto client = makeClient();
  ASSERT_TRUE(client->deleteObject("backup/old.tar.zst"));
  EXPECT_FALSE(cos_.hasObject("backup/old.tar.zst"));
  EXPECT_TRUE(cos_.hasObject("backup/keep.tar.zst"));
  // Deleting is repeatable: a key that is already gone gives success, so a caller may run the same
  // deletion again.
  EXPECT_TRUE(client->deleteObject("backup/never-there.tar.zst"));
  auto deletes = cos_.requests("DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].status, 204);
  EXPECT_EQ(deletes[0].query, "");
}

TEST_F(RequestsTest, FiveThreadsDeleteAtOnceOverAFewKeptConnections) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(absl::StrFormat("backup/backup-%03d.tar.zst", i));
  cos_.seedKeys(keys, "data");
  cos_.setLatency(absl::Milliseconds(5));  // keeps all five in flight together
  auto client = makeClient();
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; ++w) {
    workers.emplace_back([&] {
      // next++ hands each index to exactly one worker. Each worker ends when it draws an index
      // past the last key, so the counter finishes above 200.
      for (size_t i; (i = next++) < keys.size();) {
        if (!client->deleteObject(keys[i])) ++failures;
      }
    });
  }
  // The workers use the client, the keys and the counters by reference, so they have to end before
  // those are checked or destroyed.
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(cos_.keys().empty());
  // Exactly one request for each key: none was skipped, sent twice or retried.
  EXPECT_EQ(cos_.requests("DELETE").size(), 200u);
  // Connections are kept and reused: far fewer tunnels than requests.
  EXPECT_LE(cos_.requests("CONNECT").size(), 10u);
}

TEST_F(RequestsTest, WhatCosSaysReachesTheErrorText) {
  auto client = makeClient();
  cos_.failNext("GET", 1, 503);
  std::string text = failText(client->listObjects({}));
  EXPECT_TRUE(text.starts_with("COS 返回 503 ServiceUnavailable: Injected failure. (RequestId: "))
      << text;
  cos_.failNext("DELETE", 1, 500);
  // "x" was never stored, and deleting a missing key succeeds, so this error can come only from
  // the injected failure.
  text = failText(client->deleteObject("x"));
  EXPECT_TRUE(text.starts_with("COS 返回 500 InternalError: ")) << text;
  StringReader reader("abc");
  cos_.failNext("PUT");
  text = failText(client->putObject("x", reader, 3));
  EXPECT_TRUE(text.starts_with("COS 返回 500 InternalError: ")) << text;
  EXPECT_FALSE(cos_.hasObject("x"));
  // The next requests go through again.
  EXPECT_TRUE(client->listObjects({}));
}

TEST_F(RequestsTest, AResetConnectionFailsTheRequestAndStoresNothing) {
  auto client = makeClient();
  const std::string data = patternBytes(3'000'000);
  StringReader reader(data);
  cos_.resetNext("PUT", 1, 1'000'000);
  std::string text = failText(client->putObject("backup/cut.tar.zst", reader, 3'000'000));
  // No HTTP answer arrived, so the text has the transport's prefix and not "COS 返回" with a status.
  EXPECT_TRUE(text.starts_with("请求 COS 失败: ")) << text;
  EXPECT_FALSE(cos_.hasObject("backup/cut.tar.zst"));

  cos_.seedKeys({"a", "b", "c"});
  cos_.resetNext("GET");
  // A listing could be repeated without harm, yet the client reports the lost connection instead
  // of retrying silently.
  text = failText(client->listObjects({}));
  EXPECT_TRUE(text.starts_with("请求 COS 失败: ")) << text;

  // A reader cannot be rewound, and the first one has been partly used, so the new attempt needs a
  // fresh one.
  StringReader again(data);
  EXPECT_TRUE(client->putObject("backup/cut.tar.zst", again, 3'000'000));
  EXPECT_EQ(cos_.readObject("backup/cut.tar.zst"), std::optional<std::string>(data));
}

}  // namespace
}  // namespace ostrel
