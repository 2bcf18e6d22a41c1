// The exclude patterns against git's own verdicts on the same tree, and the
// patterns that validation reports as malformed.
#include "engine/exclude.h"

#include <set>
#include <string>
#include <vector>

#include "engine/archive.h"
#include "engine/walk.h"
#include "gtest/gtest.h"
#include "fixture_tree.h"
#include "support/git_ignore.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

// The paths below `root` the walk reports with `rules` as its exclusion.
std::set<std::string> walkedPaths(const std::string& root, const ExcludeRules& rules) {
  std::set<std::string> out;
  walkTree(
      root,
      [&](const std::string& p, const DirEntry*, const Error* err) {
        EXPECT_EQ(err, nullptr) << p;
        // The walk reports the root as well, which is dropped here. The root and one slash are cut
        // from the others, so with root /tmp/t the path /tmp/t/docs/a becomes docs/a, the same
        // form as the paths git's side yields.
        if (p != root) out.insert(p.substr(root.size() + 1));
        return true;
      },
      [&](std::string_view rel, const DirEntry& d) { return rules.excluded(rel, d.isDir()); });
  return out;
}

TEST(ExcludeRules, AgreeWithGitCheckIgnore) {
  testing::TempDir tree;
  testing::makeExcludeFixture(tree.path());
  // Order within a list matters, since in git the last matching pattern decides: "!keep.tmp" after
  // "*.tmp" brings keep.tmp back. A file below an excluded directory can't be brought back, which
  // is what "docs/" followed by "!docs/a/keep.tmp" checks. Backslashes are doubled for C++ only,
  // so "\\#hash" reaches the matcher as \#hash.
  const std::vector<std::vector<std::string>> cases = {
      {".DS_Store", "node_modules/", "*.tmp", "/build/", "!keep.tmp"},
      {"# a comment", "", "   ", "docs/**/*.md", "logs/**", "src/*.c"},
      {"**/b", "!docs/a/b", "*.o"},
      {"**/node_modules/**", "**/a/**/*.md"},
      {"[ab].tmp", "[!k]*.tmp", "?.log", "\\#hash", "\\!bang"},
      {"*", "!*/", "!*.md"},
      {"docs/", "!docs/a/keep.tmp"},
      {"/*.tmp", "docs/a/**/b", "empty/"},
      {"y.log   ", "sp\\ ace.txt", "sp ace.txt "},
      {"build", "!src/build"},
      {"*.[[:alpha:]]", "!*.md", "node_modules"},
      {"lib/node_modules/", "logs/*", "!logs/2024"},
      {"doc*/a", "**/", "!src"},
  };
  for (const auto& patterns : cases) {
    SCOPED_TRACE(::testing::PrintToString(patterns));
    // Both sides are sets, so the order of the walk plays no part; only which paths are kept is
    // compared.
    EXPECT_EQ(walkedPaths(tree.path(), ExcludeRules::compile(patterns)),
              testing::gitKeptPaths(tree.path(), patterns));
  }
}

TEST(ExcludeRules, SizePassLeavesOutWhatIsExcluded) {
  testing::TempDir tree;
  testing::writeTextFile(tree / "keep.txt", "12345");
  testing::writeTextFile(tree / "skip.tmp", std::string(1000, 'x'));
  testing::makeDir(tree / "sub/node_modules");
  testing::writeTextFile(tree / "sub/node_modules/big", std::string(5000, 'x'));
  testing::writeTextFile(tree / "sub/b.txt", "678");
  // Neither pattern has a slash at its start or middle, so both apply at any depth and
  // node_modules is matched below sub.
  const ExcludeRules rules = ExcludeRules::compile({"*.tmp", "node_modules/"});
  for (int threads : {1, kSizePassThreads}) {
    SCOPED_TRACE(threads);
    auto size = calculateDirSize(tree.path(), rules, threads);
    ASSERT_TRUE(size);
    // 5 bytes of keep.txt plus 3 of sub/b.txt. Had the rules been ignored, the sum would be 6008.
    EXPECT_EQ(*size, 8);
  }
}

TEST(ExcludeRules, MalformedPatternsAreNamedAndMatchNothing) {
  struct Case {
    std::string pattern;
    std::optional<std::string> problem;
  };
  // A "]" right after the opening bracket is a literal member, so "[]]" is a closed class. The
  // bracket in the comment line isn't parsed as a pattern, while "!" and "/" have nothing left to
  // match once the marker is taken off.
  const std::vector<Case> cases = {
      {"*.tmp", std::nullopt},
      {"# comment [", std::nullopt},
      {"", std::nullopt},
      {"[]]", std::nullopt},
      {"a[", "[ 没有对应的 ]"},
      {"!src/[a-", "[ 没有对应的 ]"},
      {"x[[:nope:]]", "未知的字符类"},
      {"trailing\\", "末尾的 \\ 后没有字符"},
      {"!", "规则为空"},
      {"/", "规则为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(patternProblem(c.pattern), c.problem);
    const ExcludeRules rules = ExcludeRules::compile({c.pattern});
    EXPECT_EQ(rules.problems().size(), c.problem ? 1u : 0u);
    if (c.problem) {
      // The problem carries the pattern as it was given, with its leading "!" or "/".
      EXPECT_EQ(rules.problems()[0].pattern, c.pattern);
      EXPECT_FALSE(rules.excluded("a", false));
    }
  }
}

}  // namespace
}  // namespace ostrel
