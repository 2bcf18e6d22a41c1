/*
 * Turns sizes, durations and integers into text and back, and writes control characters in a
 * visible form. The functions share no mutable state, and each parser answers refused input with
 * an empty optional. formatDurationText fills a buffer from its end, while parseDurationText eats
 * its view from the front and sums the units as unsigned nanoseconds. Sizes are rounded when
 * written, so reading one back need not give the same count.
 */
#include "core/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "absl/numeric/int128.h"
#include "absl/strings/str_format.h"

namespace ostrel {

std::string formatSize(int64_t n) {
  // Zero and negative counts leave here too, so the logarithm below only sees 10 and up.
  if (n < 10) return absl::StrFormat("%d B", n);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  const double x = static_cast<double>(n);
  // The power of 1000 picks the unit: 1234 gives 1 and "1.2 kB". The largest int64 gives 6, the
  // last entry of kUnits.
  const int e = static_cast<int>(std::floor(std::log(x) / std::log(1000.0)));
  // One decimal, halves rounded up; "%.0f" below then sends an exact half
  // (123.5) to the even neighbour.
  const double v = std::floor(x / std::pow(1000.0, e) * 10.0 + 0.5) / 10.0;
  if (v < 10) return absl::StrFormat("%.1f %s", v, kUnits[e]);
  return absl::StrFormat("%.0f %s", v, kUnits[e]);
}

namespace {

// Writes the fraction of v (prec digits) into the end of buf, dropping
// trailing zeros; returns the new start and v with the fraction removed.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come lowest first, and nothing is written until one is not zero: 1500 with prec 3 skips
  // two zeros, writes "5" and then ".", and leaves v at 1. An all-zero fraction writes no point
  // either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDurationText(absl::Duration d) {
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  // Filled from the end, with w at the first used byte. The longest text,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  const bool neg = ns < 0;
  // Negated as unsigned, because the magnitude of the lowest int64 has no signed form.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  if (u < 1000000000ULL) {
    // Below one second: a smaller unit, so that there is a leading digit.
    if (u == 0) return "0s";
    int prec;
    std::string_view unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    // The size is in bytes: "µs" takes three.
    w -= unit.size();
    for (size_t i = 0; i < unit.size(); ++i) buf[w + i] = unit[i];
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    // u is now whole seconds.
    w = formatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when something is left for them, but the smaller ones stay even at
    // zero: 3600 seconds become "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The magnitude of the lowest int64, one more than the highest. Both signs are read up to this
// bound, and parseDurationText refuses it for positive values at the end.
constexpr uint64_t kMaxNanos = uint64_t{1} << 63;

// Reads leading decimal digits into x; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so x * 10 + 9 cannot wrap; the test after it catches a last digit
    // that goes past the bound.
    if (x > (kMaxNanos - 1) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxNanos) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading digits as a fraction: returns the value and its scale,
// ignoring digits that no longer fit.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, or the caller would take them for the start of the next
    // number.
    if (overflow) continue;
    if (x > (kMaxNanos - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxNanos) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<absl::Duration> parseDurationText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass as well; any other number needs a unit.
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return std::nullopt;
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!leadingInt(s, v)) return std::nullopt;
    // leadingInt also succeeds without digits, so only the shrunken view tells whether there were
    // some. This lets ".5s" and "5.s" through but not ".s".
    bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;  // no digits, e.g. ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // missing unit
    // The unit runs up to the next digit or point, so "1m30s" splits after "m", and a blank
    // becomes part of the unit and is refused.
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "µs" /* U+00B5 */ || unit == "μs" /* U+03BC */) {
      per = 1000;
    } else if (unit == "ms") {
      per = 1000000;
    } else if (unit == "s") {
      per = 1000000000ULL;
    } else if (unit == "m") {
      per = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      per = 3600ULL * 1000000000ULL;
    } else {
      return std::nullopt;
    }
    // Divided rather than multiplied, so the product below stays within kMaxNanos.
    if (v > kMaxNanos / per) return std::nullopt;
    v *= per;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, which adds 5 * (1000000000 / 10) = 500000000. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(per) / scale));
      if (v > kMaxNanos) return std::nullopt;
    }
    total += v;
    if (total > kMaxNanos) return std::nullopt;
  }
  if (neg) {
    if (total == 0) return absl::ZeroDuration();
    // Taking one off before the cast and again after it reaches the lowest int64 without overflow.
    // A total of zero would wrap here, hence the return above.
    return absl::Nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  }
  if (total > kMaxNanos - 1) return std::nullopt;
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

std::optional<int64_t> parseDecimalInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checked before from_chars, which would accept a second sign, as in "+-5".
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign, so that the most negative value fits.
  std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parseSizeText(std::string_view text) {
  size_t i = 0;
  absl::int128 whole = 0;
  absl::int128 fraction = 0;  // the fraction's digits as an integer
  absl::int128 scale = 1;     // 10 to the number of fraction digits
  // Keeps the 128-bit products below in range: whole stays within 2^80 and scale within 10^25,
  // while the largest factor is 10^12.
  const absl::int128 kLimit = absl::int128(1) << 80;
  auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  // Refuses empty text, a sign, a leading blank and ".5".
  if (!digit(0)) return std::nullopt;
  for (; digit(i); ++i) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > kLimit) return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    if (!digit(++i)) return std::nullopt;
    for (; digit(i); ++i) {
      // Later digits are read but dropped, being too small to matter.
      if (scale < kLimit) {
        fraction = fraction * 10 + (text[i] - '0');
        scale *= 10;
      }
    }
  }
  if (i < text.size() && text[i] == ' ') ++i;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"", 1},           {"b", 1},
      {"kb", 1000},      {"mb", 1000 * 1000},
      {"gb", int64_t{1000} * 1000 * 1000}, {"tb", int64_t{1000} * 1000 * 1000 * 1000},
  };
  std::string unit(text.substr(i));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, factor] : kUnits) {
    // A blank must be followed by a unit: "5" is read, "5 " is not.
    if (unit != name || (name.empty() && i > 0 && text[i - 1] == ' ')) continue;
    // "1.5 GB" gives 1 * 10^9 + 5 * 10^9 / 10 = 1500000000. The division drops any part of a byte.
    const absl::int128 value = whole * factor + fraction * factor / scale;
    if (value > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

// A backslash in the text is not doubled, so the result cannot be turned back reliably.
std::string escapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += absl::StrFormat("\\x%02x", byte);
    }
  }
  return out;
}

namespace {

// Whole days, hours of the day and minutes of the hour, truncated toward zero.
struct DayHourMinute {
  int64_t days, hours, minutes;
};

// 1530 minutes split into 1 day, 1 hour and 30 minutes. For a negative duration no part is
// positive.
DayHourMinute splitDayHourMinute(absl::Duration d) {
  const int64_t h = absl::ToInt64Hours(d);
  return {h / 24, h % 24, absl::ToInt64Minutes(d) % 60};
}

}  // namespace

std::string formatDurationShort(absl::Duration d) {
  if (d <= absl::ZeroDuration()) return "-";
  absl::Duration rem;
  int64_t secs = absl::IDivDuration(d, absl::Seconds(1), &rem);
  // Rounded before the form is chosen, so 59.5 seconds show as "1m". An infinite duration yields
  // INT64_MAX, which must not be raised further.
  if (rem >= absl::Milliseconds(500) && secs < INT64_MAX) ++secs;
  if (secs >= 3600) {
    const int64_t h = secs / 3600;
    // From an hour up the seconds are dropped: 3725 gives "1h2m".
    const int64_t m = secs % 3600 / 60;
    return m != 0 ? absl::StrFormat("%dh%dm", h, m) : absl::StrFormat("%dh", h);
  }
  if (secs >= 60) {
    const int64_t m = secs / 60;
    const int64_t s = secs % 60;
    return s != 0 ? absl::StrFormat("%dm%ds", m, s) : absl::StrFormat("%dm", m);
  }
  return absl::StrFormat("%ds", secs);
}

std::string formatDurationChinese(absl::Duration d) {
  // Catches negative durations too, so the forms below never see one.
  if (d < absl::Minutes(1)) return absl::StrFormat("%d秒", absl::ToInt64Seconds(d));
  const DayHourMinute u = splitDayHourMinute(d);
  if (d < absl::Hours(1)) return absl::StrFormat("%d分钟", u.minutes);
  if (d < absl::Hours(24)) return absl::StrFormat("%d小时%d分钟", u.hours, u.minutes);
  return absl::StrFormat("%d天%d小时%d分钟", u.days, u.hours, u.minutes);
}

std::string formatDurationChineseSpaced(absl::Duration d) {
  const DayHourMinute u = splitDayHourMinute(d);
  // The form follows the split counts: hours appear once there is a day, even when they are zero.
  if (u.days > 0) return absl::StrFormat("%d 天 %d 小时 %d 分钟", u.days, u.hours, u.minutes);
  if (u.hours > 0) return absl::StrFormat("%d 小时 %d 分钟", u.hours, u.minutes);
  return absl::StrFormat("%d 分钟", u.minutes);
}

}  // namespace ostrel
