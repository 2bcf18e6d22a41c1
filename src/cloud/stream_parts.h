#pragma once

// How an archive that is uploaded while it is written is cut into parts. Its
// size is not known before its end, only a bound of it: the part size is
// chosen from that bound before the first byte and never shrinks.

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace ostrel {

// The least part of a streamed upload, and the most COS takes.
inline constexpr int64_t kStreamLeastPart = int64_t{16} << 20;
inline constexpr int64_t kStreamMostPart = int64_t{5} << 30;
// Parts planned for the bound; the rest of COS's 10,000 are the reserve,
// at twice the size, for an archive that outgrows its bound.
inline constexpr int64_t kStreamPlannedParts = 9000;
inline constexpr int64_t kStreamMaxParts = 10000;

// The size of every part up to part kStreamPlannedParts for an archive of
// at most `bound` bytes: a quarter above bound / kStreamPlannedParts, at
// least `leastPart` (kStreamLeastPart; tests lower it), at most
// kStreamMostPart. Fails, before any byte is sent, when the bound needs
// parts larger than COS takes (about 36 TB).
Result<int64_t> streamPartSize(int64_t bound, int64_t leastPart = kStreamLeastPart);

// The size of part `number` (from 1) of a stream whose parts start at
// `partSize`: doubled, up to kStreamMostPart, beyond part kStreamPlannedParts.
int64_t streamPartSizeAt(int64_t partSize, int64_t number);

// kStreamLeastPart, or for tests what OSTREL_TEST_PART_SIZE puts in its place
// (bytes, at least 1 MiB), as for the file upload's parts.
int64_t streamLeastPart();

// For tests, the memory budget a streamed upload's parts are planned in
// (OSTREL_TEST_MEMORY_BUDGET, bytes above 0) in place of the machine's.
std::optional<int64_t> streamTestMemoryBudget();

}  // namespace ostrel
