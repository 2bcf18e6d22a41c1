#include "service/launchd_listing.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string_view firstField(std::string_view line) {
  size_t begin = 0;
  while (begin < line.size() && isBlank(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

// A decimal integer with at most one leading sign; nothing else, and nothing
// out of range.
std::optional<int64_t> parseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

RunningState stateOf(std::string_view line) {
  std::optional<int64_t> pid = parseDecimal(firstField(line));
  if (pid && *pid > 0) return {true, *pid};
  return {};
}

// Calls `visit` with each line holding `label` until it returns true.
template <class Visit>
void forEachJobLine(std::string_view listing, std::string_view label, Visit visit) {
  while (!listing.empty()) {
    size_t lf = listing.find('\n');
    std::string_view line = listing.substr(0, lf);
    listing = lf == std::string_view::npos ? std::string_view() : listing.substr(lf + 1);
    if (line.find(label) != std::string_view::npos && visit(line)) return;
  }
}

}  // namespace

RunningState firstListedState(std::string_view listing, std::string_view label) {
  RunningState state;
  forEachJobLine(listing, label, [&](std::string_view line) {
    state = stateOf(line);
    return true;
  });
  return state;
}

RunningState firstRunningState(std::string_view listing, std::string_view label) {
  RunningState state;
  forEachJobLine(listing, label, [&](std::string_view line) {
    state = stateOf(line);
    return state.Running;
  });
  return state;
}

}  // namespace ostrel
