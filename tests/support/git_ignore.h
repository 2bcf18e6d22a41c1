#pragma once

#include <set>
#include <string>
#include <vector>

namespace ostrel::testing {

// Every path below `tree`, files and directories, relative to it ("a/b").
std::set<std::string> treePaths(const std::string& tree);

// The paths below `tree` that git keeps when `patterns` are its ignore
// rules: `git check-ignore` on the same tree says neither the path nor any
// directory above it is ignored. The repository lives outside the tree.
std::set<std::string> gitKeptPaths(const std::string& tree, const std::vector<std::string>& patterns);

// Makes the exclude fixture below `root`: `.DS_Store` at several depths,
// nested `node_modules`, `keep.tmp` beside other `.tmp` files, a `build/`
// at the root beside a deeper `src/build/`, and a few names for sets and
// `**`.
void makeExcludeFixture(const std::string& root);

}  // namespace ostrel::testing
