// The pieces under the log screens, on real files: the line reader, the tail
// window, the case-insensitive search, the time stamp of a line, the listing
// of log files and the clean-up and export selections.
#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "console/log_export.h"
#include "console/log_screens.h"
#include "gtest/gtest.h"
#include "logview/display_text.h"
#include "logview/log_files.h"
#include "logview/log_reader.h"
#include "logview/log_search.h"
#include "logview/log_selection.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::TempDir;
using testing::writeTextFile;

// Holds what a whole read gave: the lines handed out before the end or the error, and whether an
// error ended it. A failed read can still carry lines, as in the "one byte over" case, which keeps
// its "a".
struct ReadOutcome {
  std::vector<std::string> lines;
  bool failed = false;
};

// Reads a file to its end through LineReader. A file that cannot be opened is recorded as a test
// failure and comes back as no lines with failed false, so a caller expecting an empty file still
// fails its test.
ReadOutcome readAll(const std::string& path) {
  ReadOutcome out;
  auto reader = LineReader::open(path);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return out;
  while (auto line = reader->next()) out.lines.emplace_back(*line);
  // next() gives nothing both at the end of the file and at an error, so error() has to be asked
  // after the loop to tell the two apart.
  out.failed = reader->error().has_value();
  return out;
}

TEST(LineReader, SplitsLikeTheViewsExpect) {
  // The limit counts the break. These 65,535 bytes plus "\n" make 65,536 and pass, as do 65,534
  // bytes plus "\r\n" and 65,536 bytes with no break at all. 65,536 bytes plus "\n" make 65,537
  // and fail.
  const std::string max(kMaxLogLineBytes - 1, 'm');  // with its "\n": exactly 64 KiB
  struct Case {
    std::string name, content;
    std::vector<std::string> lines;
    bool failed;
  };
  // In the failing cases the lines before the long one are still expected, while those after it
  // are not: the "z" behind the overlong line must not appear.
  const std::vector<Case> cases = {
      {"empty file", "", {}, false},
      {"one break", "\n", {""}, false},
      {"last line without break", "a\nb", {"a", "b"}, false},
      {"empty lines count", "a\n\n\nb\n", {"a", "", "", "b"}, false},
      {"crlf", "a\r\nb\r\n", {"a", "b"}, false},
      {"only one cr dropped", "a\r\r\n", {"a\r"}, false},
      {"cr inside a line stays", "a\rb\n", {"a\rb"}, false},
      {"64 KiB with its break", max + "\nz\n", {max, "z"}, false},
      {"64 KiB with crlf", max.substr(1) + "\r\n", {max.substr(1)}, false},
      {"last line of 64 KiB", max + "m", {max + "m"}, false},
      {"one byte over", "a\n" + max + "m\nz\n", {"a"}, true},
      {"long last line", "a\n" + std::string(200000, 'x'), {"a"}, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(dir / "f.log", c.content);
    ReadOutcome got = readAll(dir / "f.log");
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.failed, c.failed);
  }
}

TEST(LineReader, LinesAcrossItsBufferMatchAPlainSplit) {
  // Several megabytes of lines of every length up to the limit, so lines
  // straddle the reader's buffer at many offsets.
  std::string content;
  std::vector<std::string> expected;
  // A fixed seed makes the same file on every run. The unsigned arithmetic below wraps around by
  // definition, so the sequence does not depend on the platform.
  uint32_t x = 12345;
  while (content.size() < 5 * 1024 * 1024) {
    x = x * 1103515245u + 12345u;
    // When x >> 8 divides by three the line may have up to 65,534 bytes, otherwise up to 299. With
    // its break the longest comes to 65,535 bytes, within the limit, so no line here may cause an
    // error.
    size_t len = (x >> 8) % 3 == 0 ? (x >> 4) % (kMaxLogLineBytes - 1) : (x >> 4) % 300;
    // The letter follows the line's index modulo 26, so neighbouring lines differ in content and a
    // line joined to the next or handed out twice shows up.
    std::string line(len, static_cast<char>('a' + expected.size() % 26));
    expected.push_back(line);
    content += line + "\n";
  }
  TempDir dir;
  writeTextFile(dir / "big.log", content);
  ReadOutcome got = readAll(dir / "big.log");
  EXPECT_FALSE(got.failed);
  ASSERT_EQ(got.lines.size(), expected.size());
  // Compared as a plain truth value: EXPECT_EQ would print both vectors, several megabytes of
  // text, when they differ.
  EXPECT_TRUE(got.lines == expected);
}

TEST(LineReader, ReportsTheLongLineAndWhereItIs) {
  TempDir dir;
  writeTextFile(dir / "f.log", "a\nb\n" + std::string(70000, 'x') + "\n");
  auto reader = LineReader::open(dir / "f.log");
  ASSERT_TRUE(reader.has_value());
  // Reads past "a" and "b" until next() gives nothing; the error belongs to the third line and is
  // looked at after that.
  while (reader->next()) {
  }
  ASSERT_TRUE(reader->error().has_value());
  EXPECT_EQ(reader->error()->message(), dir / "f.log" + ": 第 3 行超过 65536 字节");
}

TEST(LineReader, OpeningAMissingFileFails) {
  TempDir dir;
  auto reader = LineReader::open(dir / "gone.log");
  ASSERT_FALSE(reader.has_value());
  // The / binds tighter than the +, so the path is joined first and the text is then put around
  // it.
  EXPECT_EQ(reader.error().message(), "open " + dir / "gone.log" + ": No such file or directory");
}

TEST(LineReader, ANamedPipeReadsAsEmptyInsteadOfBlocking) {
  TempDir dir;
  // Nobody opens this pipe for writing. A plain blocking open for reading would wait for a writer
  // forever, so a mistake here would show as a hanging test.
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0644), 0);
  ReadOutcome got = readAll(dir / "pipe.log");
  EXPECT_TRUE(got.lines.empty());
  EXPECT_FALSE(got.failed);
}

// A plain split of the whole text as the views split it, with no limit on
// a line's length: each line with its length in bytes, its break included.
std::vector<std::pair<std::string, size_t>> splitLines(const std::string& text) {
  std::vector<std::pair<std::string, size_t>> out;
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    // One past the break, or the end of the text for an unbroken last line. It lies beyond `at` in
    // both cases, so the loop moves on even over empty lines.
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    std::string line = text.substr(at, (lf == std::string::npos ? text.size() : lf) - at);
    // One "\r" at most is dropped, also from a last line without "\n". The length is taken from
    // the positions in the text, so it still counts the dropped byte.
    if (line.ends_with('\r')) line.pop_back();
    out.emplace_back(std::move(line), end - at);
    at = end;
  }
  return out;
}

// The tail view reads a regular file from its end, only the lines it shows.
// It shows the last n lines, with the banner when there are more; when a
// line over 64 KiB is among them, it shows the n lines before that one, as
// a reading from the start would, and the error naming its number in the
// file.
TEST(TailView, FromTheEndShowsTheLastLinesUpToALongOne) {
  // The fixed seed repeats the same 300 files on every run, so the round number in the trace is
  // enough to find a failing file again.
  std::mt19937 random(35);
  // Gives a number from 0 to below - 1; below must be positive, which is why the choice of longAt
  // passes count + 1 even for an empty file.
  auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  TempDir dir;
  const std::string path = dir / "t.log";
  for (int round = 0; round < 300; ++round) {
    std::string content;
    // A quarter of the rounds have 0 to 2 lines, which exercises the empty file and files shorter
    // than most of the n tried.
    const int count = pick(4) == 0 ? pick(3) : pick(200);
    // Half of the rounds have no long line. A draw equal to count matches no index either, so such
    // a round has none although longAt is not -1.
    const int longAt = pick(2) == 0 ? pick(count + 1) : -1;
    for (int i = 0; i < count; ++i) {
      if (i == longAt) {
        content += std::string(65536 + pick(3) - 1, 'L');  // 65,536 bytes with its break is allowed
      } else {
        // Some lines of 1,000 bytes, so that lines cross the 64 KiB blocks
        // read from the end.
        content += std::string(pick(8) == 0 ? 1000 : pick(12), static_cast<char>('a' + i % 26));
        if (pick(5) == 0) content += '\r';
      }
      // The last line gets its break in half of the rounds. If it is empty and gets none, it is no
      // line at all, so the total is taken from splitLines and not from count.
      if (i + 1 < count || pick(2) == 0) content += '\n';
    }
    writeTextFile(path, content);
    const auto lines = splitLines(content);
    const int64_t total = static_cast<int64_t>(lines.size());
    for (int64_t n : {1, 2, 3, 7, 50}) {
      SCOPED_TRACE(absl::StrFormat("round %d, %d lines, long at %d, n %d", round, count, longAt, n));
      int64_t end = total;  // the view's lines end here
      bool failed = false;
      for (int64_t i = std::max<int64_t>(0, total - n); i < total; ++i) {
        if (lines[static_cast<size_t>(i)].second > 65536) {
          end = i;
          failed = true;
          break;
        }
      }
      std::string want;
      // When the overlong line is the first one, end is 0 as well, but the file is not empty:
      // nothing is printed and the error alone tells what happened.
      if (end == 0 && !failed) want = "(日志文件为空)\n";
      if (end > n) want += absl::StrFormat("... 显示最后 %d 行 ...\n\n", n);
      for (int64_t i = std::max<int64_t>(0, end - n); i < end; ++i) {
        want += displaySafe(lines[static_cast<size_t>(i)].first) + "\n";
      }
      ::testing::internal::CaptureStdout();
      const Status shown = displayTailLog(path, n);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
      // The lines before the long one are printed even though the call fails, so output and status
      // are checked separately.
      ASSERT_EQ(shown.has_value(), !failed);
      if (!shown) {
        EXPECT_EQ(shown.error().message(),
                  absl::StrFormat("%s: 第 %d 行超过 65536 字节", path, end + 1));
      }
    }
  }
}

// More than the view shows: the cap is told first.
TEST(TailView, ShowsAtMostTenThousandLines) {
  TempDir dir;
  std::string content;
  for (int i = 1; i <= 10005; ++i) content += std::to_string(i) + "\n";
  writeTextFile(dir / "big.log", content);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(displayTailLog(dir / "big.log", 100000000));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("最多显示 10000 行\n... 显示最后 10000 行 ...\n\n6\n7\n")) << out.substr(0, 80);
  EXPECT_TRUE(out.ends_with("\n10004\n10005\n"));
  ::testing::internal::CaptureStdout();
  // Asking for exactly the cap gives no note about it, but the banner stays because 10,005 lines
  // are more than 10,000. The first line shown is 10,005 - 10,000 + 1 = 6.
  ASSERT_TRUE(displayTailLog(dir / "big.log", 10000));
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("... 显示最后 10000 行 ...\n\n6\n"));
}

TEST(TailWindow, KeepsTheNewestLinesInOrder) {
  struct Case {
    int64_t capacity, offered;
  };
  for (Case c : {Case{50, 30}, Case{50, 50}, Case{50, 51}, Case{10, 1000}, Case{1, 3}}) {
    SCOPED_TRACE(absl::StrFormat("capacity %d, %d lines", c.capacity, c.offered));
    TailWindow w(c.capacity);
    for (int64_t i = 1; i <= c.offered; ++i) w.push("line " + std::to_string(i));
    // The total counts the lines pushed out of the window too.
    EXPECT_EQ(w.total(), c.offered);
    std::vector<std::string> want;
    for (int64_t i = std::max<int64_t>(1, c.offered - c.capacity + 1); i <= c.offered; ++i) {
      want.push_back("line " + std::to_string(i));
    }
    auto held = w.lines();
    EXPECT_EQ(std::vector<std::string>(held.begin(), held.end()), want);
  }
}

TEST(Search, KeywordMatchesWhateverTheCase) {
  struct Case {
    std::string line, keyword;
    bool match;
  };
  // Matching goes letter by letter in several alphabets, and bytes that are not valid UTF-8 match
  // themselves without spoiling the rest of their line. A keyword longer than the line does not
  // match.
  const std::vector<Case> cases = {
      {"[2025-01-03 09:05:07] [error] 上传失败", "ERROR", true},
      {"[2025-01-03 09:05:07] [ERROR] x", "error", true},
      {"开始备份任务", "备份", true},
      {"开始备份任务", "恢复", false},
      {"Größe: 5 MB", "GRÖSSE", false},  // no expansion of ß: only per-letter case
      {"STRASSE ÄÖÜ", "straße", false},
      {"ÄÖÜ ÉÈ Ç", "äöü éè ç", true},
      {"ΣΦΆΛΜΑ ΔΙΚΤΎΟΥ", "σφάλμα", true},
      {"ОШИБКА сети", "ошибка СЕТИ", true},
      {"ＦＵＬＬ ｗｉｄｔｈ", "ｆｕｌｌ", true},
      {"Ǆ title", "ǆ", true},
      {"plain", "PLAINER", false},
      {"bad \xff\xfe bytes", "\xff\xfe", true},
      {"bad \xff\xfe BYTES", "bytes", true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.keyword);
    writeTextFile(dir / "f.log", c.line + "\n");
    SearchResult r = searchInLogFile(dir / "f.log", c.keyword);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.hits.size(), c.match ? 1u : 0u);
  }
}

TEST(Search, LowerCaseFormOfText) {
  std::string ascii, asciiLower;
  // Covers all 128 ASCII bytes, the zero byte and the line break included; the 26 capitals move up
  // by 32 and the others must come through unchanged.
  for (int c = 0; c < 128; ++c) {
    ascii += static_cast<char>(c);
    asciiLower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  struct Case {
    std::string text, lower;
  };
  const std::vector<Case> cases = {
      {ascii, asciiLower},
      {"@[`{ AZ az", "@[`{ az az"},  // the neighbours of the letters stay
      {"ÀÉÎÕÜ ÇÑ Ÿ", "àéîõü çñ ÿ"},
      {"ȺȺȺ", "ⱥⱥⱥ"},  // two bytes become three
      {"İ", "i"},      // two bytes become one
      {"ABC日志DEF𐐀", "abc日志def𐐨"},
      {"A\xC3(B\xE6\x97Z\xF0\x9F", "a\xC3(b\xE6\x97z\xF0\x9F"},  // broken UTF-8 kept
      {"", ""},
  };
  // The same string is reused for all cases and starts with old text, so the function must replace
  // its content and not append. The last case, empty text, must leave it empty.
  std::string out = "left over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    toLowerText(c.text, out);
    EXPECT_EQ(out, c.lower);
  }
}

TEST(Search, KeepsTheFirstFiftyHitsInFileOrder) {
  std::string content;
  for (int i = 1; i <= 100; ++i) {
    content += i % 5 == 0 ? absl::StrFormat("noise %d\n", i) : absl::StrFormat("hit %d\n", i);
  }
  TempDir dir;
  writeTextFile(dir / "f.log", content);
  SearchResult r = searchInLogFile(dir / "f.log", "HIT");
  ASSERT_EQ(r.hits.size(), 50u);  // 80 lines match
  EXPECT_EQ(r.hits.front().Content, "hit 1");
  EXPECT_EQ(r.hits.front().Time, "行1");
  EXPECT_EQ(r.hits.back().Content, "hit 62");
  EXPECT_EQ(r.hits.back().Time, "行62");
}

TEST(Search, StopsAtFiftyHitsBeforeALongLineFurtherOn) {
  std::string content;
  // The fiftieth hit fills the result, so the overlong line right after it is not reached and
  // cannot cause an error.
  for (int i = 0; i < 50; ++i) content += "hit\n";
  content += std::string(100000, 'x') + "\n";
  TempDir dir;
  writeTextFile(dir / "f.log", content);
  SearchResult r = searchInLogFile(dir / "f.log", "hit");
  EXPECT_EQ(r.hits.size(), 50u);
  EXPECT_FALSE(r.error.has_value());
  // Before the fiftieth hit the long line stops the search with an error.
  writeTextFile(dir / "f.log", "hit\n" + std::string(100000, 'x') + "\nhit\n");
  r = searchInLogFile(dir / "f.log", "hit");
  EXPECT_TRUE(r.error.has_value());
}

TEST(Search, TimeStampOfALine) {
  struct Case {
    std::string line, stamp;
  };
  // A stamp is the text between a "[" at the very start and the first "]"; it must not be empty,
  // and at least two bytes must follow. Its content is not checked to be a date, so "[x] y" gives
  // "x".
  const std::vector<Case> cases = {
      {"[2025-01-03 09:05:07] [info] hello", "2025-01-03 09:05:07"},
      {"[x] y", "x"},
      {"[x]ab", "x"},
      {"[x]a", ""},  // one byte after the "]" is not enough
      {"[x]", ""},
      {"[]ab", ""},
      {"[no end", ""},
      {" [x] y", ""},
      {"text [x] y", ""},
      {"[a]b]c", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extractTimestamp(c.line), c.stamp);
  }
}

TEST(Search, HitShowsTheStampOrTheLineNumberAndIsCutAt200Bytes) {
  LogMatch m = makeLogMatch("[2025-01-03 09:05:07] [error] x", 3);
  EXPECT_EQ(m.Time, "2025-01-03 09:05:07");
  EXPECT_EQ(m.Content, "[2025-01-03 09:05:07] [error] x");
  // Without a usable stamp the line number passed in takes its place.
  EXPECT_EQ(makeLogMatch("[x]", 7).Time, "行7");
  EXPECT_EQ(makeLogMatch("[]ab", 12).Time, "行12");

  EXPECT_EQ(makeLogMatch(std::string(200, 'a'), 1).Content, std::string(200, 'a'));
  EXPECT_EQ(makeLogMatch(std::string(201, 'a'), 1).Content, std::string(200, 'a') + "...");
  // The cut counts bytes and may split a character: 67 × 3 bytes = 201.
  std::string chinese;
  for (int i = 0; i < 67; ++i) chinese += "备";
  // 66 characters fill 198 bytes, so the cut at 200 keeps two of the three bytes of the last one
  // before the dots.
  EXPECT_EQ(makeLogMatch(chinese, 1).Content, chinese.substr(0, 200) + "...");
}

// Sets both access and modification time. A failed ASSERT leaves just this function; the calling
// test is marked failed but goes on.
void touchAt(const std::string& path, absl::Time t) {
  timespec times[2] = {absl::ToTimespec(t), absl::ToTimespec(t)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LogFiles, ListsOnlyLogFilesOldestFirst) {
  TempDir dir;
  const absl::Time base = absl::FromUnixSeconds(1700000000);
  // Names in reverse order of their times: the order is by time.
  const std::vector<std::string> logs = {"z.log", "schedule-history.log", ".log", "a.log"};
  for (size_t i = 0; i < logs.size(); ++i) {
    // Each file gets a different size, one byte for the first and four for the last, so the sizes
    // checked below also show that they belong to the right names.
    writeTextFile(dir / logs[i], std::string(i + 1, 'x'));
    touchAt(dir / logs[i], base + absl::Seconds(static_cast<int64_t>(i)));
  }
  // The ending must be exactly ".log" in lower case and at the end of the name, so these three are
  // left out.
  writeTextFile(dir / "notes.LOG", "x");
  writeTextFile(dir / "backup.log.1", "x");
  writeTextFile(dir / "log", "x");
  // A directory is left out whatever its name, and the listing does not go down into it to find
  // inner.log.
  ASSERT_EQ(::mkdir((dir / "old.log").c_str(), 0755), 0);
  writeTextFile(dir / "old.log/inner.log", "x");
  // A link counts when it leads to a regular file, which makes five entries; the links to a
  // directory and to nothing do not.
  ASSERT_EQ(::symlink("a.log", (dir / "link.log").c_str()), 0);
  ASSERT_EQ(::symlink("old.log", (dir / "dirlink.log").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling.log").c_str()), 0);

  auto files = getLogFiles(dir.path());
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Name);
  // The link to a.log has a.log's time; equal times come in either order.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"z.log", "schedule-history.log", ".log"}));
  EXPECT_TRUE((names[3] == "a.log" && names[4] == "link.log") ||
              (names[3] == "link.log" && names[4] == "a.log"));
  EXPECT_EQ((*files)[0].Size, 1);
  EXPECT_EQ((*files)[0].ModTime, base);
  EXPECT_EQ((*files)[2].Size, 3);
}

TEST(LogFiles, AMissingDirectoryIsAnError) {
  TempDir dir;
  auto files = getLogFiles(dir / "logs");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "open " + dir / "logs" + ": No such file or directory");
}

TEST(Selection, DaysBeforeKeepsTheClockTimeAcrossDaylightSaving) {
  absl::TimeZone ny;
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &ny));
  const auto at = [&](absl::CivilSecond cs) { return absl::FromCivil(cs, ny); };
  // Summer time began at 02:00 on 9 March 2025: one calendar day back from
  // noon that day is 23 hours.
  const absl::Time noon = at(absl::CivilSecond(2025, 3, 9, 12, 0, 0)) + absl::Milliseconds(250);
  EXPECT_EQ(noon - daysBefore(noon, ny, 1), absl::Hours(23));
  // Seven days back crosses the change once, so one hour is missing from 168. The exact equality
  // also shows that the 250 milliseconds are kept.
  EXPECT_EQ(noon - daysBefore(noon, ny, 7), absl::Hours(7 * 24 - 1));
  EXPECT_EQ(noon - daysBefore(noon, ny, 0), absl::ZeroDuration());
  // 02:30 did not exist on the 9th: the earlier reading (01:30 EST) is used.
  const absl::Time t = at(absl::CivilSecond(2025, 3, 10, 2, 30, 0));
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S %z", daysBefore(t, ny, 1), ny),
            "2025-03-09 01:30:00 -0500");
  // Absurd numbers of days neither overflow nor wrap around.
  EXPECT_LT(daysBefore(noon, ny, INT64_MAX), noon - absl::Hours(24 * 365 * 1000));
}

TEST(Selection, ByAgeByCountAndByRecency) {
  const absl::Time now = absl::FromUnixSeconds(1750000000);
  const absl::Time cutoff = daysBefore(now, absl::UTCTimeZone(), 7);
  std::vector<LogFileInfo> files = {
      {"b.log", 1, now - absl::Hours(7 * 24) - absl::Minutes(1)},
      {"exact.log", 1, cutoff},
      {"c.log", 1, now - absl::Hours(6 * 24 + 23)},
  };
  auto names = [](const std::vector<LogFileInfo>& v) {
    std::vector<std::string> n;
    for (const auto& f : v) n.push_back(f.Name);
    return n;
  };
  // Both comparisons are strict: a file dated exactly at the cutoff is neither older nor newer, so
  // "exact.log" is in neither result.
  EXPECT_EQ(names(olderThan(files, cutoff)), std::vector<std::string>{"b.log"});
  EXPECT_EQ(names(newerThan(files, cutoff)), std::vector<std::string>{"c.log"});

  std::vector<LogFileInfo> twelve;
  // The names run from "z.log" down to "o.log", all with the same time. The list is taken to be
  // oldest first, so the two surplus files are the first two, not those first by name.
  for (int i = 0; i < 12; ++i) twelve.push_back({absl::StrFormat("%c.log", 'z' - i), 1, now});
  EXPECT_EQ(names(allButNewest(twelve, 10)), (std::vector<std::string>{"z.log", "y.log"}));
  twelve.resize(10);
  EXPECT_TRUE(allButNewest(twelve, 10).empty());
}

TEST(Selection, TheAnnouncedSizeCountsOnlyFilesStillThere) {
  TempDir dir;
  writeTextFile(dir / "a.log", std::string(1000, 'a'));
  writeTextFile(dir / "b.log", std::string(234, 'b'));
  // A file that has gone counts as zero and is no error: 1000 + 234.
  EXPECT_EQ(currentTotalSize({dir / "a.log", dir / "gone.log", dir / "b.log"}), 1234);
}

TEST(Export, NameAndRefusal) {
  absl::TimeZone shanghai;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &shanghai));
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2025, 1, 3, 9, 5, 7), shanghai);
  EXPECT_EQ(exportFileName(t, shanghai), "logs-export-20250103-090507.tar.gz");

  TempDir dir;
  writeTextFile(dir / "a.log", "x\n");
  auto status = createTarGzExport(dir / "out.tar.gz", {dir / "a.log"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "导出功能需要额外依赖包，暂未实现");
  // The refusal must come before the output file is created, so that no empty archive is left
  // behind.
  EXPECT_FALSE(testing::pathExists(dir / "out.tar.gz"));
}

}  // namespace
}  // namespace ostrel
