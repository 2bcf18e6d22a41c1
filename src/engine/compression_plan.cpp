#include "engine/compression_plan.h"

#include <algorithm>
#include <iterator>

#include "engine/seekable_format.h"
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
// The file upload's buffers, counted in kFixedBytes.
constexpr int64_t kUploadBufferBytes = 8 * kMiB;

CompressionPlan planWithin(int64_t budget, const MachineFacts& machine, int64_t threadsCap) {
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

// A seekable archive, measured the same way (2 to 15 workers): 70 MiB +
// workers × 40 MiB. Each worker holds its frame's input (4 MiB, up to 8),
// the compressed frame and the encoder's tables; beside the process and
// its threads stand the frame being filled, the frames written out in
// order and the index's encoder. The rule adds the same 16 MiB as above
// and 2 MiB a worker for the heaps.
constexpr int64_t kSeekableSharedBytes = 86 * kMiB;
constexpr int64_t kSeekableWorkerBytes = 42 * kMiB;

}  // namespace

MachineFacts thisMachine() { return {usableCpuCount(), physicalMemoryBytes()}; }

int64_t backupMemoryBudget(int64_t physicalMemoryBytes) {
  return std::max(kMinBudgetBytes, physicalMemoryBytes / 16);
}

CompressionPlan planCompression(const MachineFacts& machine, int64_t threadsCap) {
  return planWithin(backupMemoryBudget(machine.physicalMemoryBytes), machine, threadsCap);
}

StreamPlan planStreamedCompression(const MachineFacts& machine, int64_t threadsCap,
                                   int64_t partBytes, int64_t budgetBytes) {
  auto withParts = [&](int parts) {
    StreamPlan plan{planWithin(budgetBytes - parts * partBytes + (parts > 0 ? kUploadBufferBytes : 0), machine,
                               threadsCap),
                    parts, parts == 0};
    plan.compression.budgetBytes = budgetBytes;
    return plan;
  };
  if (2 * partBytes > budgetBytes / 2) return withParts(0);
  // What the file mode's plan leaves holds three parts or more: the same
  // workers, and as many parts as fit, to smooth out the two sides' bursts.
  const CompressionPlan file = planWithin(budgetBytes, machine, threadsCap);
  const int64_t left = budgetBytes - sharedBytes(file.jobBytes) -
                       file.workers * workerBytes(file.jobBytes) + kUploadBufferBytes;
  if (left / partBytes >= 3) {
    return {file, static_cast<int>(std::min<int64_t>(left / partBytes, kMostPartsInMemory)), false};
  }
  StreamPlan three = withParts(3);
  StreamPlan two = withParts(2);
  return three.compression.workers >= two.compression.workers ? three : two;
}

CompressionPlan planSeekableCompression(const MachineFacts& machine, int64_t threadsCap) {
  const int64_t budget = backupMemoryBudget(machine.physicalMemoryBytes);
  int64_t wanted = std::max(machine.usableCpus, 1);
  if (threadsCap > 0) wanted = std::min(wanted, threadsCap);
  const int64_t fit = (budget - kSeekableSharedBytes) / kSeekableWorkerBytes;
  return {static_cast<int>(std::clamp<int64_t>(fit, 1, wanted)), kSeekableFrameTarget, budget};
}

CompressionPlan fitToStream(CompressionPlan plan, int64_t streamBytes) {
  if (streamBytes <= 0 || plan.jobBytes <= 0) return plan;
  const int64_t jobs = (streamBytes + plan.jobBytes - 1) / plan.jobBytes;
  const int64_t fed = std::max<int64_t>(jobs / kJobsPerWorker, 1);
  plan.workers = static_cast<int>(std::min<int64_t>(plan.workers, fed));
  return plan;
}

}  // namespace ostrel
