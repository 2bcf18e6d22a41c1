// An upload damaged in transit on every attempt whose damaged object could
// not be deleted either: the listing marks it, "latest" passes over it, and
// the next run deletes it before its own upload.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> archiveKeys(const CosServer& cos) {
  std::vector<std::string> keys;
  for (const std::string& k : cos.keys()) {
    if (k.ends_with(".tar.zst")) keys.push_back(k);
  }
  return keys;
}

TEST_F(RestoreTest, ADamagedObjectLeftBehindIsMarkedPassedOverAndDeletedNextTime) {
  writeTextFile(source_ / "a.txt", "first\n");
  backUp();
  const std::string good = archiveKey();
  // The next run must get a name of its own: it starts in a later second.
  const int64_t firstEnded = absl::ToUnixSeconds(absl::Now());
  while (absl::ToUnixSeconds(absl::Now()) <= firstEnded) absl::SleepFor(absl::Milliseconds(20));

  writeTextFile(source_ / "a.txt", "second\n");
  cos_.damageNext("PUT", 3);
  cos_.failNext("DELETE", 1);
  const ProcessResult failed = ostrel({});
  EXPECT_EQ(failed.status, 1) << failed.out;
  std::vector<std::string> keys = archiveKeys(cos_);
  ASSERT_EQ(keys.size(), 2u);
  const std::string damaged = keys[1];
  EXPECT_EQ(keys[0], good);
  EXPECT_THAT(failed.out, HasSubstr("删除 COS 上已损坏的文件 " + damaged + " 失败: "));
  EXPECT_EQ(readTextFile(work_ / "logs/damaged-keys.json"),
            "{\n  \"damaged\": [\n    {\"key\": \"" + damaged + "\"}\n  ]\n}\n");
  cos_.clearControls();

  const ProcessResult listed = ostrel({"--list"});
  EXPECT_EQ(listed.status, 0);
  std::vector<std::string> lines = absl::StrSplit(listed.out, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  EXPECT_TRUE(lines[1].starts_with(damaged.substr(7) + "  ")) << listed.out;
  EXPECT_TRUE(lines[1].ends_with("  ⚠️ 已损坏")) << listed.out;
  EXPECT_TRUE(lines[2].starts_with(good.substr(7) + "  ")) << listed.out;
  EXPECT_TRUE(lines[2].ends_with("  *")) << listed.out;

  // latest is the newest good backup.
  const ProcessResult verified = ostrel({"--verify"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_THAT(verified.out, HasSubstr("开始校验备份: " + good + " ("));
  const ProcessResult restored =
      ostrel({"--restore", "--to=" + (place_ / "out")});
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(readTextFile(place_ / "out/a.txt"), "first\n");

  // The next run deletes the damaged object before it uploads its own.
  writeTextFile(source_ / "a.txt", "third\n");
  const size_t deletesBefore = cos_.requests("DELETE").size();
  backUp();
  EXPECT_FALSE(cos_.hasObject(damaged));
  EXPECT_FALSE(pathExists(work_ / "logs/damaged-keys.json"));
  keys = archiveKeys(cos_);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], good);
  std::vector<CosRequestRecord> requests = cos_.requests();
  size_t deleted = requests.size(), put = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].method == "DELETE" && requests[i].key == damaged) deleted = i;
    if (requests[i].method == "PUT" && requests[i].key == keys[1]) put = i;
  }
  EXPECT_LT(deleted, put);
  EXPECT_EQ(cos_.requests("DELETE").size(), deletesBefore + 1);
  EXPECT_THAT(ostrel({"--list"}).out, ::testing::Not(HasSubstr("已损坏")));
}

}  // namespace
}  // namespace ostrel::testing
