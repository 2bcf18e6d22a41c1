// Which symbolic links the archive keeps, which it leaves out with a warning
// (counted as processed) and which the loop test skips (counted as skipped).
#include <unistd.h>

#include <algorithm>

#include "absl/strings/str_format.h"
#include "archive_checks.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::ElementsAreArray;

enum class Outcome { Stored, LeftOut, Loop };

struct LinkCase {
  const char* path;  // below src/
  const char* text;
  Outcome outcome;
  const char* warning;  // "%s" is the walked path, "%t" the link text
};

// In walk order. Regular files: sub/..hidden and sub/file.txt.
const LinkCase kLinks[] = {
    {"a", "sub/file.txt", Outcome::Stored, nullptr},  // its target comes later
    {"abs", "/etc/passwd", Outcome::LeftOut, "跳过绝对路径符号链接: %s → %t"},
    {"dd", "sub/..hidden", Outcome::LeftOut, "跳过潜在不安全的符号链接: %s → %t (包含 '..')"},
    {"miss", "missing", Outcome::LeftOut, "跳过指向不存在目标的符号链接: %s → %t"},
    {"self", ".", Outcome::Loop, "检测到循环符号链接，跳过: %s → %t"},      // the source itself
    {"sub/alink", "file.txt", Outcome::Stored, nullptr},                    // a later sibling
    {"sub/anc", "..", Outcome::Loop, "检测到循环符号链接，跳过: %s → %t"},  // loop test first
    {"sub/loop", ".", Outcome::Loop, "检测到循环符号链接，跳过: %s → %t"},
    {"sub/zlink", "file.txt", Outcome::Loop,
     "检测到循环符号链接，跳过: %s → %t"},  // earlier sibling
    {"up", "../x", Outcome::LeftOut, "跳过潜在不安全的符号链接: %s → %t (包含 '..')"},
    {"z", "sub/file.txt", Outcome::Loop, "检测到循环符号链接，跳过: %s → %t"},
};

std::string fill(std::string format, const std::string& path, const std::string& text) {
  format.replace(format.find("%s"), 2, path);
  format.replace(format.find("%t"), 2, text);
  return format;
}

TEST(LinkRules, EachLinkIsStoredLeftOutOrSkippedAsALoop) {
  TempDir t;
  makeDir(t / "src/sub");
  writeTextFile(t / "src/sub/..hidden", "hidden\n");
  writeTextFile(t / "src/sub/file.txt", "target\n");
  for (const auto& l : kLinks) makeLink(l.text, t / "src/" + std::string(l.path));

  auto run = runCompress(t.path(), "src", "out.tar.zst");
  ASSERT_THAT(run.result, ::testing::StartsWith("ok ")) << run.rawOut;

  std::vector<LogLine> wantWarnings;
  std::vector<std::string> wantNames{"a -> sub/file.txt", "sub/", "sub/..hidden",
                                     "sub/alink -> file.txt", "sub/file.txt"};
  int64_t processed = 4;  // the source, sub/ and its two files
  int64_t skipped = 0;
  for (const auto& l : kLinks) {
    std::string walked = "src/" + std::string(l.path);
    if (l.warning != nullptr) wantWarnings.push_back({"warn", fill(l.warning, walked, l.text)});
    (l.outcome == Outcome::Loop ? skipped : processed) += 1;
  }
  wantWarnings.push_back(
      {"warn", absl::StrFormat("备份过程中跳过了 %d 个有问题的文件，请检查上述警告信息", skipped)});

  // Links left out by the rules, loops included, are no entries it could not read.
  EXPECT_EQ(run.unreadableCount, 0);
  std::vector<LogLine> warnings;
  std::copy_if(run.logs.begin(), run.logs.end(), std::back_inserter(warnings),
               [](const LogLine& l) { return l.level == "warn"; });
  EXPECT_THAT(warnings, ElementsAreArray(wantWarnings));
  EXPECT_THAT(
      run.logs,
      ::testing::Contains(LogLine{
          "backup", absl::StrFormat("文件处理统计: 成功 %d 个，跳过 %d 个", processed, skipped)}));

  std::vector<std::string> names;
  for (const auto& l : gnuListing(verifyArchive(t / "out.tar.zst"))) names.push_back(l.name);
  EXPECT_THAT(names, ElementsAreArray(wantNames));

  // The stored links still reach their targets once extracted.
  makeDir(t / "out");
  extractArchive(t / "out.tar.zst", t / "out");
  EXPECT_EQ(readTextFile(t / "out/a"), "target\n");
  EXPECT_EQ(readTextFile(t / "out/sub/alink"), "target\n");
}

}  // namespace
}  // namespace ostrel::testing
