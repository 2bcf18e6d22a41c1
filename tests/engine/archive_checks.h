#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

// One log line of the probe's standard output, split at its brackets.
struct LogLine {
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};
void PrintTo(const LogLine& l, std::ostream* os);

// What one run of the archive probe printed.
struct ProbeRun {
  std::vector<LogLine> logs;  // every "[time] [level] message" line, in order
  std::string result;         // the text after "RESULT "
  int64_t unreadableCount = -1;                              // a compress that succeeded
  std::vector<std::pair<std::string, std::string>> unreadable;  // path, error
  std::string rawOut;
  int status = -1;
};

struct ProbeOptions {
  std::optional<int> uid;             // drop to this user first
  std::optional<long> fsizeLimit;     // RLIMIT_FSIZE for the run
  std::optional<std::string> locale;  // LC_CTYPE instead of C.UTF-8
  // How the work is shared out (the archiver's defaults where not given).
  std::optional<int> readers;       // 1: the writer reads every file itself
  std::optional<long> windowBytes;  // read-ahead window
  std::optional<int> windowEntries;
  std::optional<long> fileBound;   // larger files are not read ahead
  std::optional<int> sizeThreads;  // 1: the size pass walks in order
  std::optional<int> workers;      // compression workers
  std::optional<long> jobBytes;    // input of each worker's job
  std::optional<std::string> readFault;  // OSTREL_TEST_READ_FAULT for the run
  std::optional<bool> seekable;          // the seekable layout
  std::optional<long> frameTarget;       // OSTREL_TEST_FRAME_TARGET for the run
};

// Runs compressData(src, dst) in a process of its own with `cwd` as its
// working directory (where logs/ is written).
ProbeRun runCompress(const std::string& cwd, const std::string& src, const std::string& dst,
                     const ProbeOptions& options = {});

// Runs calculateDirSize(dir, threads) in a process of its own.
ProbeRun runSize(const std::string& cwd, const std::string& dir, const ProbeOptions& options = {});

// Runs a shell command line in `cwd` and returns its standard output.
std::string shellOutput(const std::string& cwd, const std::string& command);

// The levels and messages of the log lines in a log file.
std::vector<LogLine> parseLogLines(const std::string& text);

// Checks the archive with the real tools: `zstd -t` (frame and checksum),
// `tar --zstd -tvf` and `bsdtar -tvf`. Returns GNU tar's verbose listing
// lines; fails the test when any tool fails.
std::vector<std::string> verifyArchive(const std::string& archive);

// The entry names, in archive order (GNU tar).
std::vector<std::string> archiveNames(const std::string& archive);

// bsdtar's verbose listing lines.
std::vector<std::string> bsdtarListing(const std::string& archive);

// The decompressed tar stream.
std::string rawTar(const std::string& archive);

// A verbose listing line of GNU tar or bsdtar reduced to what tests compare.
struct Listed {
  std::string perms;
  std::string owner;  // "user/group"; a missing name shows as the numeric id
  std::string name;   // a link as "name -> text"
  bool operator==(const Listed&) const = default;
};
void PrintTo(const Listed& l, std::ostream* os);

std::vector<Listed> gnuListing(const std::vector<std::string>& lines);
std::vector<Listed> bsdListing(const std::vector<std::string>& lines);

// Extracts with GNU tar as the archive's owners and modes say.
void extractArchive(const std::string& archive, const std::string& dir);

}  // namespace ostrel::testing
