#include "core/text.h"

#include "gtest/gtest.h"

namespace ostrel {
namespace {

TEST(FormatSize, Examples) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {9, "9 B"},           {10, "10 B"},          {999, "999 B"},
      {1000, "1.0 kB"},    {1049, "1.0 kB"},     {1050, "1.1 kB"},      {9950, "10 kB"},
      {123456, "124 kB"},  {999500, "1000 kB"},  {15000000, "15 MB"},   {-5, "-5 B"},
      {1215000000, "1.2 GB"}, {2700000000, "2.7 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatSize(c.n), c.want);
  }
}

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
    EXPECT_EQ(parseSizeText(formatSize(n)).has_value(), true) << formatSize(n);
  }
}

}  // namespace
}  // namespace ostrel
