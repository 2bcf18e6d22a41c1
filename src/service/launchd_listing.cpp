/*
 * Turns the text of a job listing into a RunningState for one label. Both readers share one walk
 * over the lines and differ in what their callback returns: one stops at the first line holding
 * the label, the other goes on until such a line shows a live process.
 */
#include "service/launchd_listing.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/text.h"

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

RunningState stateOf(std::string_view line) {
  std::optional<int64_t> pid = parseDecimalInt(firstField(line));
  // A first field of 412 gives {true, 412}; no number, 0 or a negative one gives {false, 0}, so a
  // PID never comes without Running.
  if (pid && *pid > 0) return {true, *pid};
  return {};
}

// Calls `visit` with each line holding `label` until it returns true.
template <class Visit>
void forEachJobLine(std::string_view listing, std::string_view label, Visit visit) {
  while (!listing.empty()) {
    size_t lf = listing.find('\n');
    std::string_view line = listing.substr(0, lf);
    // A last line without a line feed empties the listing, which ends the loop.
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
