#include "engine/compression_plan.h"

#include <algorithm>
#include <iterator>

#include "util/platform.h"

namespace ostrel {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMinBudgetBytes = 200'000'000;

// Memory measured on the 1 GB benchmark set (see bench/README.md) fits
//   32 MiB + 3 × job + workers × (25 MiB + 1.5 × job)
// for the archiver: the process, the size pass's and the readers' threads,
// the readers' 8 MiB window and the tar writer; the encoder's input ring,
// which keeps three jobs beyond those the workers hold; and per worker the
// encoder's match tables with its job's input and output. The rule adds the
// upload's buffers (about 8 MiB) and 8 MiB for what the heaps keep beside.
constexpr int64_t kFixedBytes = 48 * kMiB;
constexpr int64_t sharedBytes(int64_t jobBytes) { return kFixedBytes + 3 * jobBytes; }
constexpr int64_t workerBytes(int64_t jobBytes) { return 25 * kMiB + jobBytes * 3 / 2; }

}  // namespace

MachineFacts thisMachine() { return {usableCpuCount(), physicalMemoryBytes()}; }

int64_t backupMemoryBudget(int64_t physicalMemoryBytes) {
  return std::max(kMinBudgetBytes, physicalMemoryBytes / 16);
}

CompressionPlan planCompression(const MachineFacts& machine, int64_t threadsCap) {
  const int64_t budget = backupMemoryBudget(machine.physicalMemoryBytes);
  int64_t wanted = std::max(machine.usableCpus, 1);
  if (threadsCap > 0) wanted = std::min(wanted, threadsCap);
  if (wanted <= kFewWorkers &&
      sharedBytes(kFewWorkersJobSize) + wanted * workerBytes(kFewWorkersJobSize) <= budget) {
    return {static_cast<int>(wanted), kFewWorkersJobSize, budget};
  }
  for (int64_t job : kArchiveZstdJobSizes) {
    if (sharedBytes(job) + wanted * workerBytes(job) <= budget) {
      return {static_cast<int>(wanted), job, budget};
    }
  }
  const int64_t smallest = std::end(kArchiveZstdJobSizes)[-1];
  const int64_t fit =
      std::clamp<int64_t>((budget - sharedBytes(smallest)) / workerBytes(smallest), 1, wanted);
  return {static_cast<int>(fit), smallest, budget};
}

CompressionPlan fitToStream(CompressionPlan plan, int64_t streamBytes) {
  if (streamBytes <= 0 || plan.jobBytes <= 0) return plan;
  const int64_t jobs = (streamBytes + plan.jobBytes - 1) / plan.jobBytes;
  const int64_t fed = std::max<int64_t>(jobs / kJobsPerWorker, 1);
  plan.workers = static_cast<int>(std::min<int64_t>(plan.workers, fed));
  return plan;
}

}  // namespace ostrel
