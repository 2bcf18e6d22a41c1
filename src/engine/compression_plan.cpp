#include "engine/compression_plan.h"

#include <algorithm>
#include <iterator>

#include "engine/platform.h"

namespace ostrel {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMinBudgetBytes = 200'000'000;

// What a backup holds apart from the compression workers: the archiver with
// one worker peaked at 94 MiB on the 1 GB benchmark set, of which about
// 56 MiB are the process, the size pass's and the readers' threads, the
// readers' 8 MiB window with what their heaps keep beside it, and the tar
// writer; the upload's buffers add about 8 MiB.
constexpr int64_t kFixedBytes = 64 * kMiB;

// One worker at level 11 with the 8 MiB window: the encoder's match tables
// (about 22 MiB) and its job's input and output. Measured per worker: 25.5,
// 29.3, 36.5-38.5, 50.6 and 76 MiB with jobs of 2, 4, 8, 16 and 32 MiB.
constexpr int64_t workerBytes(int64_t jobBytes) { return 22 * kMiB + 2 * jobBytes; }

}  // namespace

MachineFacts thisMachine() { return {usableCpuCount(), physicalMemoryBytes()}; }

int64_t backupMemoryBudget(int64_t physicalMemoryBytes) {
  return std::max(kMinBudgetBytes, physicalMemoryBytes / 16);
}

CompressionPlan planCompression(const MachineFacts& machine, int64_t threadsCap) {
  const int64_t budget = backupMemoryBudget(machine.physicalMemoryBytes);
  int64_t wanted = std::max(machine.usableCpus, 1);
  if (threadsCap > 0) wanted = std::min(wanted, threadsCap);
  const int64_t forWorkers = budget - kFixedBytes;
  for (int64_t job : kArchiveZstdJobSizes) {
    if (wanted * workerBytes(job) <= forWorkers) {
      return {static_cast<int>(wanted), job, budget};
    }
  }
  const int64_t smallest = std::end(kArchiveZstdJobSizes)[-1];
  const int64_t fit = std::clamp<int64_t>(forWorkers / workerBytes(smallest), 1, wanted);
  return {static_cast<int>(fit), smallest, budget};
}

}  // namespace ostrel
