/*
 * Checks the conversions between values and text by tables of inputs and exact results: sizes and
 * durations written for people and read back from settings-like text, control characters made
 * visible, and paths cleaned, joined and made relative. Each test walks its own table and shares
 * no state with the others, so a row can be added without touching the rest. For the readers an
 * empty optional stands for refused text, and for relative paths it means that the path is not
 * below the base.
 */
#include "core/text.h"

#include <optional>
#include <string>
#include <tuple>

#include "core/fs.h"
#include "gtest/gtest.h"

namespace ostrel {
namespace {

TEST(FormatSize, Examples) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {9950, "10 kB"},
      {123456, "124 kB"},
      {999500, "1000 kB"},
      {15000000, "15 MB"},
      {-5, "-5 B"},
      {1215000000, "1.2 GB"},
      {2700000000, "2.7 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatSize(c.n), c.want);
  }
}

// From one minute up the smaller units are written even when zero, as in "1h0m0s". Below one
// second the unit shrinks instead, and a fraction loses its trailing zeros: 1500 ns is "1.5µs".
TEST(DurationText, Writes) {
  struct Case {
    absl::Duration d;
    const char* want;
  } cases[] = {
      {absl::ZeroDuration(), "0s"},
      {absl::Milliseconds(500), "500ms"},
      {absl::Seconds(1), "1s"},
      {absl::Seconds(90), "1m30s"},
      {absl::Hours(1), "1h0m0s"},
      {absl::Hours(72) + absl::Minutes(3) + absl::Milliseconds(500), "72h3m0.5s"},
      {absl::Nanoseconds(1500), "1.5µs"},
      {absl::Nanoseconds(7), "7ns"},
      {absl::Nanoseconds(1000000001), "1.000000001s"},
      {-absl::Seconds(90), "-1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDurationText(c.d), c.want);
  }
}

// Rounds to whole seconds first, then shows at most two units and drops a zero one. 3599500 ms
// rounds to 3600 s and reads "1h", while 3599499 ms stays "59m59s". Seconds are cut off beside
// hours: 7259 s is 2h0m59s and reads "2h". The infinite duration gives the hours and minutes of
// the largest 64-bit count of seconds.
TEST(DurationShort, Texts) {
  struct Case {
    absl::Duration d;
    const char* want;
  } cases[] = {
      {absl::ZeroDuration(), "-"},         {-absl::Seconds(5), "-"},
      {absl::Nanoseconds(1), "0s"},        {absl::Milliseconds(400), "0s"},
      {absl::Milliseconds(499), "0s"},     {absl::Milliseconds(500), "1s"},
      {absl::Milliseconds(1500), "2s"},    {absl::Seconds(45), "45s"},
      {absl::Milliseconds(59499), "59s"},  {absl::Milliseconds(59600), "1m"},
      {absl::Seconds(61), "1m1s"},         {absl::Seconds(124), "2m4s"},
      {absl::Milliseconds(3599500), "1h"}, {absl::Milliseconds(3599499), "59m59s"},
      {absl::Seconds(3661), "1h1m"},       {absl::Seconds(7259), "2h"},
      {absl::Seconds(90000), "25h"},       {absl::InfiniteDuration(), "2562047788015215h30m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.d));
    EXPECT_EQ(formatDurationShort(c.d), c.want);
  }
}

// Unlike the short form this one cuts off and does not round: 59.9 s is 59 seconds. From one
// minute up the seconds disappear, and once a larger unit is shown the smaller ones down to
// minutes follow even when zero. Negative values stay in seconds whatever their size.
TEST(DurationChinese, Texts) {
  struct Case {
    absl::Duration d;
    const char* want;
  } cases[] = {
      {absl::Seconds(45), "45秒"},
      {absl::ZeroDuration(), "0秒"},
      {absl::Milliseconds(59900), "59秒"},
      {absl::Seconds(60), "1分钟"},
      {absl::Seconds(3599), "59分钟"},
      {absl::Hours(1), "1小时0分钟"},
      {absl::Hours(24) - absl::Seconds(1), "23小时59分钟"},
      {absl::Hours(24), "1天0小时0分钟"},
      {absl::Hours(25) + absl::Minutes(1) + absl::Seconds(1), "1天1小时1分钟"},
      {absl::Hours(48), "2天0小时0分钟"},
      {-absl::Seconds(90), "-90秒"},
      {-absl::Milliseconds(500), "0秒"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDurationChinese(c.d), c.want);
  }
}

// A backslash in the input is left alone, so the result is for reading and cannot be turned back:
// a real line feed and the two characters \n come out the same.
TEST(EscapeControlChars, WritesControlCharactersOut) {
  struct Case {
    // A std::string and not a C string, because one row holds a zero byte; its length of 7 is
    // given so that the text does not end at "nul".
    std::string text;
    const char* want;
  } cases[] = {
      {"backup/备份 x.tar.zst", "backup/备份 x.tar.zst"},
      {"a\rb\nc\td", "a\\rb\\nc\\td"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlChars(c.text), c.want);
  }
}

// A number needs a unit unless it is a plain 0, and nothing may follow it, not even a space.
// 9999999999h is about 3.6e22 nanoseconds, more than 64 bits can count, and is refused rather than
// clamped.
TEST(DurationText, Reads) {
  struct Case {
    const char* text;
    std::optional<absl::Duration> want;
  } cases[] = {
      {"250ms", absl::Milliseconds(250)},
      {"1.5s", absl::Milliseconds(1500)},
      {"1m30s", absl::Seconds(90)},
      {"0", absl::ZeroDuration()},
      {"-1s", -absl::Seconds(1)},
      {"+2h", absl::Hours(2)},
      {"500us", absl::Microseconds(500)},
      {"500µs", absl::Microseconds(500)},
      {"3ns", absl::Nanoseconds(3)},
      {".5s", absl::Milliseconds(500)},
      {"1.s", absl::Seconds(1)},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1", std::nullopt},
      {"1d", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"inf", std::nullopt},
      {"9999999999h", std::nullopt},
      {"1s ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDurationText(c.text), c.want);
  }
}

// Units are decimal and their case is ignored; a bare number means bytes, and at most one space
// may stand before the unit. Digits are needed on both sides of the point, stricter than the
// duration reader, which takes ".5s" and "1.s". 10000000 TB is 1e19 bytes, above the int64_t
// maximum of about 9.22e18, so it is refused.
TEST(SizeText, Reads) {
  struct Case {
    const char* text;
    std::optional<int64_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"5MB", 5'000'000},
      {"800kB", 800'000},
      {"1.5 GB", 1'500'000'000},
      {"15 MB", 15'000'000},
      {"9 B", 9},
      {"123", 123},
      {"4mb", 4'000'000},
      {"2TB", 2'000'000'000'000},
      {"", std::nullopt},
      {"MB", std::nullopt},
      {"-5MB", std::nullopt},
      {"+5MB", std::nullopt},
      {"5 ", std::nullopt},
      {"5  MB", std::nullopt},
      {"5MiB", std::nullopt},
      {"1.MB", std::nullopt},
      {".5MB", std::nullopt},
      {"5MB/s", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"10000000 TB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSizeText(c.text), c.bytes);
  }
  // What formatSize writes reads back within its rounding.
  for (int64_t n : {int64_t{999}, int64_t{1234}, int64_t{15'000'000}}) {
    // Only readability is checked, since rounding loses digits: 1234 is written "1.2 kB", which
    // stands for 1200.
    EXPECT_EQ(parseSizeText(formatSize(n)).has_value(), true) << formatSize(n);
  }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// A ".." removes the part before it, vanishes at the root, and stays at the front of a relative
// path when nothing is left to remove: in "a/b/../../.." two of them use up b and a, and the third
// remains. Names such as "..c" and "y." merely contain dots and are kept.
TEST(CleanPath, LexicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a", "a"},
      {"a/b", "a/b"},
      {"/a/b", "/a/b"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"//a", "/a"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/..", "."},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/b/../../..", ".."},
      {"a/.b/..c", "a/.b/..c"},
      {"/x/y.", "/x/y."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// Joining skips an empty side and cleans the result, so "a" and "../b" give "b". Being below a
// base is decided by whole parts after cleaning: "/ab" is not below "/a", and "/a/b/../c" is not
// below "/a/b".
TEST(JoinAndRelativePath, LexicalForms) {
  const std::tuple<const char*, const char*, const char*> joined[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b/", "/a/b"}, {"", "x/", "x"},
      {"a", "", "a"},      {"a", "../b", "b"},    {"/", "x", "/x"},
  };
  for (const auto& [a, b, want] : joined) EXPECT_EQ(joinPath(a, b), want) << a << " + " << b;
  // nullptr: not below the base.
  const std::tuple<const char*, const char*, const char*> relative[] = {
      {"/a", "/a/b", "b"},     {"/a/", "/a/b/c/", "b/c"}, {"/a", "/a", "."},
      {"/a", "/ab", nullptr},  {"/a", "/", nullptr},      {"/", "/x/y", "x/y"},
      {".", "x/y", "x/y"},     {".", "../x", nullptr},    {"./", "x", "x"},
      {"/a/./b", "/a/b/c", "c"}, {"a", "a//b", "b"},      {"/a/b", "/a/b/../c", nullptr},
  };
  for (const auto& [base, path, want] : relative) {
    const std::optional<std::string> got = relativePath(base, path);
    // The null case is decided before a std::string is built, because constructing one from a null
    // pointer is undefined.
    EXPECT_EQ(got, want == nullptr ? std::nullopt : std::optional<std::string>(want))
        << base << " / " << path;
  }
}

}  // namespace
}  // namespace ostrel
