// Seekable backups ([backup] seekable = true) through the real binary
// against the COS test server: a part is restored from the frames that hold
// it and the listing read from the object's end, both by Range requests
// only; a damaged frame fails the part it holds and no other; a garbled end
// falls back to the whole object, a cut one is a clear error.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/config.h"
#include "crypto/age_keys.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChecked = "[info] 部分恢复: 已校验所取帧的校验和";
constexpr const char* kFallback = "[warn] 备份末尾的索引无法读取，改为读取整个备份: ";

class SeekableRestore : public RestoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    Config cfg = *loadConfig(work_ / "config/config.toml");
    cfg.Backup.Seekable = true;
    if (GetParam()) {
      const AgeIdentity identity = *generateAgeIdentity();
      writeTextFile(keys_ / "key.txt",
                    formatAgeIdentityFile(identity, "2025-01-03T09:05:07Z").view(), 0600);
      cfg.Encryption.Recipients = {formatAgeRecipient(identity.recipient)};
    }
    ASSERT_TRUE(saveConfig(work_ / "config/config.toml", cfg));
    makeRichTree(source_.path());
    backUp();
    for (const std::string& k : cos_.keys()) {
      if (k.find(".tar.zst") != std::string::npos) key_ = k;
    }
    ASSERT_FALSE(key_.empty());
    size_ = static_cast<int64_t>(cos_.readObject(key_)->size());
  }

  // The program with the identity an encrypted backup needs.
  ProcessResult run(std::vector<std::string> args,
                    const std::map<std::string, std::string>& env = {}) {
    if (GetParam()) args.push_back("--identity=" + keys_ / "key.txt");
    requestsBefore_ = cos_.requests("GET").size();
    return ostrel(args, env);
  }
  // The GETs of the backup since the last run.
  size_t getsSinceRun() const {
    const auto gets = cos_.requests("GET");
    size_t n = 0;
    for (size_t i = requestsBefore_; i < gets.size(); ++i) n += gets[i].key == key_ ? 1 : 0;
    return n;
  }
  ProcessResult restore(const std::string& dir, const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"--restore", "--to=" + dir};
    for (const std::string& p : paths) args.push_back("--path=" + p);
    return run(args);
  }

  // The bytes of the backup (or of `key`) fetched since the last run, or -1
  // when a GET asked for the object without a range.
  int64_t fetchedSinceRun(std::string key = "") const {
    if (key.empty()) key = key_;
    const auto gets = cos_.requests("GET");
    int64_t total = 0;
    for (size_t i = requestsBefore_; i < gets.size(); ++i) {
      if (gets[i].key != key) continue;
      const size_t at = gets[i].note.find("range=bytes=");
      if (at == std::string::npos) return -1;
      std::vector<std::string> ends = absl::StrSplit(gets[i].note.substr(at + 12), '-');
      int64_t first = 0, last = 0;
      if (ends.size() < 2 || !absl::SimpleAtoi(ends[0], &first) ||
          !absl::SimpleAtoi(ends[1].substr(0, ends[1].find_first_not_of("0123456789")), &last)) {
        return -1;
      }
      total += last - first + 1;
    }
    return total;
  }

  // The chosen path restored equals the source's.
  void expectRestored(const std::string& dir, const std::string& path) const {
    auto diff = runProcess({"/usr/bin/diff", "-r", "--no-dereference", source_ / path, dir + "/" + path});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }

  TempDir keys_;
  std::string key_;
  int64_t size_ = 0;
  size_t requestsBefore_ = 0;
};

TEST_P(SeekableRestore, APartComesFromTheFramesThatHoldItByRangesOnly) {
  struct Case {
    std::string path;
    bool small;  // far less than the object is fetched
  };
  const Case cases[] = {{"docs/nested/notes.txt", true}, {"docs", true}, {"big.bin", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dir = place_ / ("part" + std::to_string(n++));
    ProcessResult r = restore(dir, {c.path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kChecked), r.out.rfind(kChecked));
    EXPECT_THAT(r.out, HasSubstr(kChecked));
    expectRestored(dir, c.path);
    const int64_t fetched = fetchedSinceRun();
    EXPECT_GT(fetched, 0) << "a GET without a range";
    if (c.small) EXPECT_LT(fetched, size_ / 4) << fetched << " of " << size_;
    // The frames' download has its progress lines, the last one at 100 %.
    EXPECT_THAT(r.out, HasSubstr("[download] 下载进度: 100% ("));
  }
  // The listing reads the end alone.
  ProcessResult listed = run({"--contents"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("file\t100000\t[^\t]*\tdocs/nested/notes.txt\n"));
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("symlink\t0\t[^\t]*\ta link to 报告\n"));
  const int64_t fetched = fetchedSinceRun();
  EXPECT_GT(fetched, 0);
  EXPECT_LT(fetched, size_ / 4);
  // A first request too small for the seek table and the index: one more
  // for each, and the same listing (an encrypted backup's header first).
  ProcessResult small = run({"--contents"}, {{"OSTREL_TEST_TAIL_BYTES", "16"}});
  ASSERT_EQ(small.status, 0) << small.out;
  EXPECT_EQ(small.out, listed.out);
  EXPECT_EQ(getsSinceRun(), GetParam() ? 4u : 3u);
  if (GetParam()) return;
  // The index lists what the stream of the same tar in one frame lists, line
  // for line.
  const std::string tarFile = place_ / "plain.tar";
  const std::string oneFrame = place_ / "one.tar.zst";
  writeTextFile(place_ / "seekable.tar.zst", *cos_.readObject(key_));
  ASSERT_EQ(runProcess({"/usr/bin/zstd", "-q", "-d", place_ / "seekable.tar.zst", "-o", tarFile}).status, 0);
  ASSERT_EQ(runProcess({"/usr/bin/zstd", "-q", tarFile, "-o", oneFrame}).status, 0);
  const std::string single = "backup/backup-20010909-014640.tar.zst";
  cos_.putObject(single, readTextFile(oneFrame));
  ProcessResult streamed = run({"--contents=backup-20010909-014640.tar.zst"});
  ASSERT_EQ(streamed.status, 0) << streamed.out;
  EXPECT_EQ(fetchedSinceRun(single), -1) << "the single frame is streamed";
  EXPECT_EQ(listed.out, streamed.out);
  // And a part from the frames equals the part from the stream, the
  // directories above it included.
  const std::vector<std::string> paths = {"docs/nested", "read only", "*.sh", "a link to 报告",
                                          "empty", "docs/报告 2024.md", "private 秘密.txt"};
  std::vector<std::string> args = {"--restore=backup-20010909-014640.tar.zst",
                                   "--to=" + place_ / "from-stream"};
  for (const std::string& p : paths) args.push_back("--path=" + p);
  ProcessResult part = run(args);
  ASSERT_EQ(part.status, 0) << part.out;
  ASSERT_EQ(restore(place_ / "from-frames", paths).status, 0);
  expectSameTree(place_ / "from-stream", place_ / "from-frames");
}

TEST_P(SeekableRestore, ADamagedFrameFailsThePartItHoldsAndNoOther) {
  std::string object = *cos_.readObject(key_);
  object[object.size() / 3] ^= 0x20;  // inside big.bin's frames
  cos_.putObject(key_, object);
  const std::string failed = place_ / "failed";
  ProcessResult r = restore(failed, {"big.bin"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("数据帧 [0-9]+"));
  EXPECT_FALSE(std::filesystem::exists(failed));
  EXPECT_THAT(entriesOf(place_.path()), ::testing::IsEmpty());

  const std::string other = place_ / "other";
  ProcessResult good = restore(other, {"docs/nested/notes.txt"});
  ASSERT_EQ(good.status, 0) << good.out;
  expectRestored(other, "docs/nested/notes.txt");
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SeekableRestore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

class SeekableEnd : public SeekableRestore {};

// The error line of a failed restore, from "❌" on.
std::string failureLine(const std::string& out) {
  const size_t at = out.find("❌");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST_P(SeekableEnd, AGarbledEndFallsBackToTheWholeObjectACutOneIsAClearError) {
  const std::string whole = *cos_.readObject(key_);
  std::string garbled = whole;
  garbled[garbled.size() - 9] ^= 0x01;  // the seek table's frame count
  cos_.putObject(key_, garbled);
  const std::string part = place_ / "part";
  ProcessResult r = restore(part, {"docs/nested/notes.txt"});
  EXPECT_THAT(r.out, HasSubstr(kFallback));
  EXPECT_THAT(r.out, Not(HasSubstr(kChecked)));
  EXPECT_EQ(fetchedSinceRun(), -1) << "the whole object is read from the front";
  ProcessResult listed = run({"--contents"});
  EXPECT_THAT(dayLog(), HasSubstr(kFallback));
  // The part ends as the whole restore from the front ends.
  const std::string all = place_ / "all";
  ProcessResult full = restore(all, {});
  EXPECT_EQ(r.status, full.status) << r.out << full.out;
  EXPECT_EQ(listed.status, full.status) << listed.out;
  if (full.status == 0) {
    expectSameTree(source_.path(), all);
    expectRestored(part, "docs/nested/notes.txt");
  } else {
    EXPECT_EQ(failureLine(r.out), failureLine(full.out));
    EXPECT_FALSE(std::filesystem::exists(part));
  }

  cos_.putObject(key_, whole.substr(0, whole.size() - 5));
  const std::string cut = place_ / "cut";
  ProcessResult c = restore(cut, {"docs/nested/notes.txt"});
  EXPECT_EQ(c.status, 1) << c.out;
  EXPECT_THAT(c.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: "));
  EXPECT_FALSE(std::filesystem::exists(cut));
}

INSTANTIATE_TEST_SUITE_P(Plain, SeekableEnd, ::testing::Values(false));

TEST_F(RestoreTest, AnIndexThatDisagreesWithItsTarOrListsAnUnsafeEntryRestoresNoPart) {
  struct Case {
    std::string kind;
    std::string path;  // --path
    std::string why;
  };
  const Case cases[] = {
      {"lying-index", "a.txt", "备份的索引与 tar 数据不一致: 索引所记位置上的条目是 b.txt"},
      {"escape", "ok.txt", "备份中的条目不安全，拒绝恢复: ../escape (路径包含 ..)"},
      {"through-link", "l/x", "备份中的条目不安全，拒绝恢复: l/x (路径经过符号链接 l)"},
      {"hardlink", "ok.txt", "备份中的条目不安全，拒绝恢复: hard (硬链接)"},
  };
  const std::string key = "backup/backup-20250103-090507.tar.zst";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    cos_.putObject(key, hostileArchive(c.kind, place_ / "absolute", true));
    const size_t before = cos_.requests("GET").size();
    const std::string dir = place_ / "dir";
    ProcessResult r = ostrel({"--restore", "--to=" + dir, "--path=" + c.path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.why));
    EXPECT_THAT(r.out, Not(HasSubstr(kFallback)));
    EXPECT_FALSE(std::filesystem::exists(dir));
    const auto gets = cos_.requests("GET");
    for (size_t i = before; i < gets.size(); ++i) {
      if (gets[i].key == key) EXPECT_THAT(gets[i].note, HasSubstr("range=bytes=")) << "read whole";
    }
  }
  EXPECT_THAT(entriesOf(place_.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ostrel::testing
