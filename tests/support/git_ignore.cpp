/*
 * Gets a reference answer for ignore rules from git itself, and makes a tree to ask about.
 * gitKeptPaths writes the patterns into a throwaway bare repository, pipes the listing from
 * treePaths to check-ignore, then drops each path that is matched itself or lies below a matched
 * directory. makeExcludeFixture fills a tree whose names recur at several depths.
 */
#include "support/git_ignore.h"

#include <filesystem>
#include <sstream>

#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

namespace fs = std::filesystem;

std::set<std::string> treePaths(const std::string& tree) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    out.insert(fs::relative(e.path(), tree).generic_string());
  }
  return out;
}

std::set<std::string> gitKeptPaths(const std::string& tree,
                                   const std::vector<std::string>& patterns) {
  TempDir repo;
  const std::string gitDir = repo / "git";
  ProcessOptions quiet;
  // Keeps the system-wide and home-directory git settings out of the verdicts.
  quiet.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", repo.path()}};
  auto init = runProcess({"/usr/bin/git", "init", "-q", "--bare", gitDir}, quiet);
  EXPECT_EQ(init.status, 0) << init.err;
  std::string rules;
  for (const std::string& p : patterns) rules += p + "\n";
  // The order of the patterns is kept, because the last matching rule wins in git: "*.tmp" then
  // "!keep.tmp" re-includes keep.tmp.
  writeTextFile(gitDir + "/info/exclude", rules);

  const std::set<std::string> all = treePaths(tree);
  std::string input;
  for (const std::string& p : all) input += p + "\n";
  ProcessOptions po = quiet;
  // The piped names are relative to the tree, so git has to start there to resolve them.
  po.cwd = tree;
  po.stdinText = input;
  // -v -n: one line per path, "source:line:pattern<TAB>path", or "::<TAB>path"
  // when no pattern matched.
  auto checked = runProcess({"/usr/bin/git", "--git-dir=" + gitDir, "--work-tree=" + tree, "-c",
                             "core.excludesFile=/dev/null", "check-ignore", "--no-index", "-v",
                             "-n", "--stdin"},
                            po);
  // check-ignore exits with 1 when no path is ignored, which is a valid answer here.
  EXPECT_TRUE(checked.status == 0 || checked.status == 1) << checked.err;
  std::set<std::string> ignored;
  std::istringstream lines(checked.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string source = line.substr(0, tab);
    // The pattern is what follows the second colon; "!" re-includes.
    const size_t second = source.find(':', source.find(':') + 1);
    // For "::" the second colon is at index 1 and the pattern comes out empty, so the path is not
    // ignored. "p:3:*.o" has it at index 3 and gives "*.o".
    const std::string pattern = source.substr(second + 1);
    if (!pattern.empty() && pattern[0] != '!') ignored.insert(line.substr(tab + 1));
  }
  std::set<std::string> kept;
  for (const std::string& p : all) {
    bool out = false;
    // Climbs from the path through its parents: "src/build/gen.c", "src/build", "src", then ""
    // ends the loop. A file re-included by "!" is still dropped when a directory above it is
    // ignored.
    for (std::string at = p; !at.empty() && !out;) {
      out = ignored.contains(at);
      const size_t slash = at.rfind('/');
      at = slash == std::string::npos ? "" : at.substr(0, slash);
    }
    if (!out) kept.insert(p);
  }
  return kept;
}

void makeExcludeFixture(const std::string& root) {
  const char* files[] = {
      ".DS_Store",
      "a.tmp",
      "keep.tmp",
      "readme.md",
      "build/out.o",
      "build/keep.tmp",
      "src/.DS_Store",
      "src/main.c",
      "src/build/gen.c",
      "src/node_modules/pkg/index.js",
      "node_modules/pkg/node_modules/deep/x.js",
      "docs/a/b/.DS_Store",
      "docs/a/b/notes.md",
      "docs/a/keep.tmp",
      "docs/a/c.tmp",
      "docs/a/b.tmp",
      "logs/2024/x.log",
      "logs/y.log",
      "lib/node_modules",
      "#hash",
      "!bang",
      "sp ace.txt",
  };
  for (const char* f : files) {
    const fs::path path = fs::path(root) / f;
    // O_CREAT makes the file but not the directories above it.
    fs::create_directories(path.parent_path());
    writeTextFile(path.string(), std::string("content of ") + f + "\n");
  }
  // No file lies below, so treePaths reports just the directories "empty" and "empty/dir".
  fs::create_directories(fs::path(root) / "empty/dir");
}

}  // namespace ostrel::testing
