#pragma once

// The real binary's --list, --verify and --restore against the COS test
// server: a working directory whose configuration points at the server, a
// source tree to back up, and a place to restore into.

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Gives back write access that a restored read-only directory took away,
  // so that the temporary directories can be removed.
  void TearDown() override;

  // The program with `args` in the working directory; stdin is an empty pipe.
  ProcessResult ostrel(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {});
  // One one-shot backup of source_; fails the test unless it succeeded.
  void backUp(const std::map<std::string, std::string>& env = {});
  // The key of the one archive stored.
  std::string archiveKey() const;
  // The day's log file(s) of the working directory.
  std::string dayLog() const;
  // Whether any GET Object reached the server (listing requests aside).
  bool objectRequested() const;
  // Entries of `dir` (recursively), "." and ".." aside.
  std::vector<std::string> entriesOf(const std::string& dir) const;

  CosServer cos_;
  TempDir work_;
  TempDir source_;
  TempDir place_;  // restores go below it
};

// Builds the round trip's source tree: nested directories, empty files, a
// 20 MB file, symbolic links to a file and a directory, modes 0600, 0755 and
// a read-only directory, old modification times, names with spaces and
// non-ASCII characters.
void makeRichTree(const std::string& root);

// `got` equals `want`: `diff -r --no-dereference`, then every entry's kind,
// permission bits, modification time (to the second, as stored) and link text.
void expectSameTree(const std::string& want, const std::string& got);

// A backup archive (tar + Zstandard) made by hostile_archive.py: "escape"
// (a "../escape" entry), "absolute" (an entry named with `absolutePath`),
// "outside-link" (a link pointing above the directory), "device" (a
// character device), "hardlink" (a hard link to an absolute path),
// "through-link" (a file below a link to a directory of the archive),
// "link-chain" (a → ., then b → a/a/..), "dir-then-file" (a directory, then
// a file of the same name), "tar-trailing" (bytes after the end marker),
// "plain" (nothing more), "lying-index" (a.txt and b.txt, which a seekable
// layout's index names by each other's names). Each begins with a harmless
// file "ok.txt". `seekable`: in the seekable layout, one frame per entry.
std::string hostileArchive(const std::string& kind, const std::string& absolutePath,
                           bool seekable = false);

}  // namespace ostrel::testing
