#include "engine/compression_plan.h"

#include <algorithm>
#include <iterator>

#include "engine/platform.h"

namespace ostrel {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMinBudgetBytes = 200'000'000;

// What a backup holds apart from the compression workers, measured with one
// worker (see bench/README.md): the process with its libraries and log
// writer, the readers' window with what their heaps keep beside it, the tar
// writer, and the upload's buffers.
constexpr int64_t kFixedBytes = 56 * kMiB;

// One worker at level 11 with the 8 MiB window: the encoder's match tables
// and its job's input and output buffers.
constexpr int64_t workerBytes(int64_t jobBytes) { return 22 * kMiB + jobBytes * 2; }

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
