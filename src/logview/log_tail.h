#pragma once

// Where the end of a log file begins, found from the end: the tail views
// read only the lines they show, whatever the size of the file.

#include <cstdint>

#include "core/error.h"

namespace ostrel {

// The most lines a tail view shows, whatever count is asked for.
inline constexpr int64_t kMaxTailLines = 10000;

struct TailPlan {
  int64_t offset = 0;  // where the first line to show begins
  int64_t lines = 0;   // how many lines to show from there
  bool more = false;   // the file has lines before them
  // A line over kMaxLogLineBytes follows the lines to show: reading on from
  // them meets it, and the view ends with its error.
  bool endsAtLongLine = false;
};

// Scans the first `size` bytes of the regular file open at `fd` backwards
// (with pread; the file position is not used) for its last `count` lines,
// split as LineReader splits. A line over kMaxLogLineBytes among them ends
// the view there, as a reading from the start would: the plan is then the
// `count` lines before it. Reads the lines it plans and no more, apart from
// the whole of an over-long line.
Result<TailPlan> planTail(int fd, int64_t size, int64_t count);

// The number of line breaks in the first `end` bytes of the file at `fd`
// (with pread): the number of the line that starts at `end`, less one.
Result<int64_t> countLineBreaks(int fd, int64_t end);

}  // namespace ostrel
