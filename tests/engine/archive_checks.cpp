/*
 * Runs an archive probe program and the system's zstd, tar and bsdtar as child processes, and
 * turns the text they print into values a test can compare. Probe options become command-line
 * flags or environment variables, and its standard output is read twice: once for log lines, once
 * for result records. A non-zero exit of the probe or of an archive tool is a non-fatal test
 * failure, so the caller still gets whatever was printed. The two listing parsers bring the
 * different column layouts of GNU tar and bsdtar to one form.
 */
#include "archive_checks.h"

#include <cctype>
#include <optional>
#include <sstream>

#include "gtest/gtest.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

// A final newline adds no empty line, and empty text gives no lines; blank lines in between are
// kept.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProbeRun runProbe(const std::string& cwd, std::vector<std::string> args,
                  const ProbeOptions& options) {
  std::vector<std::string> argv{ARCHIVE_PROBE};
  if (options.uid) argv.insert(argv.end(), {"--uid", std::to_string(*options.uid)});
  if (options.fsizeLimit)
    argv.insert(argv.end(), {"--fsize-limit", std::to_string(*options.fsizeLimit)});
  if (options.locale) argv.insert(argv.end(), {"--locale", *options.locale});
  // Tests for presence, not value: an option set to 0 is still passed, an unset one leaves its
  // flag out.
  auto number = [&](const char* name, std::optional<long> value) {
    if (value) argv.insert(argv.end(), {name, std::to_string(*value)});
  };
  number("--readers", options.readers);
  number("--window-bytes", options.windowBytes);
  number("--window-entries", options.windowEntries);
  number("--file-bound", options.fileBound);
  number("--size-threads", options.sizeThreads);
  number("--workers", options.workers);
  number("--job-bytes", options.jobBytes);
  // Three states: unset sends no flag, false sends 0, true sends 1.
  if (options.seekable) number("--seekable", *options.seekable ? 1 : 0);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions po;
  po.cwd = cwd;
  if (options.readFault) po.env["OSTREL_TEST_READ_FAULT"] = *options.readFault;
  if (options.frameTarget) po.env["OSTREL_TEST_FRAME_TARGET"] = std::to_string(*options.frameTarget);
  auto p = runProcess(argv, po);
  ProbeRun run;
  run.rawOut = p.out;
  run.status = p.status;
  run.logs = parseLogLines(p.out);
  // The space that ends each prefix keeps "UNREADABLE " from matching an "UNREADABLE_ENTRY " line.
  // If RESULT is printed more than once, the last one stands.
  for (const auto& line : splitLines(p.out)) {
    if (line.starts_with("RESULT ")) run.result = line.substr(7);
    if (line.starts_with("UNREADABLE ")) run.unreadableCount = std::stoll(line.substr(11));
    if (line.starts_with("UNREADABLE_ENTRY ")) {
      const size_t tab = line.find('\t');
      run.unreadable.emplace_back(line.substr(17, tab - 17), line.substr(tab + 1));
    }
  }
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  return run;
}

ProcessResult runTool(const std::vector<std::string>& argv) {
  auto p = runProcess(argv);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(p.status, 0) << cmd << "\n" << p.out << p.err;
  return p;
}

}  // namespace

ProbeRun runCompress(const std::string& cwd, const std::string& src, const std::string& dst,
                     const ProbeOptions& options) {
  return runProbe(cwd, {"compress", src, dst}, options);
}

ProbeRun runSize(const std::string& cwd, const std::string& dir, const ProbeOptions& options) {
  return runProbe(cwd, {"size", dir}, options);
}

// The exit status is not checked and standard error is not returned.
std::string shellOutput(const std::string& cwd, const std::string& command) {
  ProcessOptions po;
  po.cwd = cwd;
  return runProcess({"/bin/sh", "-c", command}, po).out;
}

void PrintTo(const LogLine& l, std::ostream* os) { *os << "[" << l.level << "] " << l.message; }

// "[YYYY-MM-DD HH:MM:SS] [level] message"
std::optional<LogLine> parseLogLine(const std::string& line) {
  static const std::string kStampShape = "dddd-dd-dd dd:dd:dd";
  // The length test comes first because compare() throws when its position is past the end, and
  // the loop below reads up to index 19.
  if (line.size() < 24 || line[0] != '[' || line.compare(20, 3, "] [") != 0) return std::nullopt;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    char c = line[1 + i];
    // isdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    if (kStampShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c))
                              : c != kStampShape[i]) {
      return std::nullopt;
    }
  }
  // In "[2026-01-01 02:00:00] [daemon] x" the level starts at 23 and the search stops at 29,
  // giving "daemon" and "x". The first match counts, so a later "] " stays in the message.
  auto close = line.find("] ", 23);
  if (close == std::string::npos) return std::nullopt;
  return LogLine{line.substr(23, close - 23), line.substr(close + 2)};
}

std::vector<LogLine> parseLogLines(const std::string& text) {
  std::vector<LogLine> out;
  for (const auto& line : splitLines(text)) {
    // Lines of another shape are dropped, which lets log lines share the output with result
    // records.
    if (auto parsed = parseLogLine(line)) out.push_back(*parsed);
  }
  return out;
}

// Three readers must accept the archive; the lines returned are GNU tar's.
std::vector<std::string> verifyArchive(const std::string& archive) {
  runTool({"/usr/bin/zstd", "-q", "-t", archive});
  (void)bsdtarListing(archive);
  return splitLines(runTool({"/usr/bin/tar", "--zstd", "-tvf", archive}).out);
}

std::vector<std::string> archiveNames(const std::string& archive) {
  return splitLines(runTool({"/usr/bin/tar", "--zstd", "-tf", archive}).out);
}

std::vector<std::string> bsdtarListing(const std::string& archive) {
  return splitLines(runTool({"/usr/bin/bsdtar", "-tvf", archive}).out);
}

std::string rawTar(const std::string& archive) {
  return runTool({"/usr/bin/zstd", "-q", "-d", "-c", archive}).out;
}

void PrintTo(const Listed& l, std::ostream* os) {
  *os << l.perms << ' ' << l.owner << ' ' << l.name;
}

namespace {

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Words are joined by one space, so a run of spaces inside a name comes back as a single space.
std::string joinFrom(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) out += (i > from ? " " : "") + w[i];
  return out;
}

}  // namespace

// GNU tar: perms owner/group size date time name...
std::vector<Listed> gnuListing(const std::vector<std::string>& lines) {
  std::vector<Listed> out;
  for (const auto& line : lines) {
    auto w = tokens(line);
    if (w.size() >= 6) out.push_back({w[0], w[1], joinFrom(w, 5)});
  }
  return out;
}

// bsdtar: perms links owner group size month day time-or-year name...
std::vector<Listed> bsdListing(const std::vector<std::string>& lines) {
  std::vector<Listed> out;
  for (const auto& line : lines) {
    auto w = tokens(line);
    // Owner and group are joined with a slash to match GNU tar's single column.
    if (w.size() >= 9) out.push_back({w[0], w[2] + "/" + w[3], joinFrom(w, 8)});
  }
  return out;
}

// Restoring the owners stored in the archive normally needs root; dir must already exist.
void extractArchive(const std::string& archive, const std::string& dir) {
  runTool({"/usr/bin/tar", "--zstd", "-xpf", archive, "--same-owner", "-C", dir});
}

}  // namespace ostrel::testing
