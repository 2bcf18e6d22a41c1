#pragma once

#include <cstdint>

namespace ostrel {

// The job sizes a plan chooses from, largest first. Each worker holds its
// job's input and output beside the encoder's tables, so a smaller job lets
// more workers into the same memory, for a larger archive and more work per
// byte (each job starts afresh after the overlap it shares with the one
// before). Measured at level 11 on the 1 GB benchmark set, against 32 MiB
// jobs (the library's default at this window, about 76 MiB per worker):
// 16 MiB +0.4% in size, 8 MiB +1.1%, 4 MiB +2.9% and 10% more CPU time;
// 2 MiB would be +4.3% and 20% more CPU time for 4 MiB less per worker.
inline constexpr int64_t kArchiveZstdJobSizes[] = {16 << 20, 8 << 20, 4 << 20};

// Where one or two workers compress the archive, the CPU time of those
// workers is the backup's time: they get 32 MiB jobs where the budget holds
// them, which took 8-12% less time than 16 MiB jobs on 2 CPUs (each job
// loads a quarter of the window again before it starts) for at most 96 MiB
// more. With more workers that memory grows by 24 MiB a worker for the same
// share of CPU time, beyond what the hand pipeline (`zstd -T0`) takes.
inline constexpr int64_t kFewWorkersJobSize = 32 << 20;
inline constexpr int64_t kFewWorkers = 2;

// What the choice of compression workers looks at.
struct MachineFacts {
  int usableCpus = 1;               // processors this process may run on
  int64_t physicalMemoryBytes = 0;  // 0: unknown
};

// This process's facts (the platform's usableCpuCount and physicalMemoryBytes).
MachineFacts thisMachine();

// How an archive is compressed: `workers` threads of the encoder, each
// compressing jobs of `jobBytes` of input.
struct CompressionPlan {
  int workers = 1;
  int64_t jobBytes = 0;
  int64_t budgetBytes = 0;  // the memory the whole backup may take
  bool operator==(const CompressionPlan&) const = default;
};

// The memory a backup may take: max(200 MB, physical memory / 16).
int64_t backupMemoryBudget(int64_t physicalMemoryBytes);

// The workers an archive is compressed with on `machine`: one per usable
// processor, at most `threadsCap` of them (0 or less: no cap), and no more
// than fit in the memory budget beside what the rest of the backup holds.
// The job size is kFewWorkersJobSize for at most kFewWorkers workers where
// it fits, else the largest of kArchiveZstdJobSizes that lets that many
// workers fit; where even the smallest does not, as many workers as fit
// with it (always at least one).
CompressionPlan planCompression(const MachineFacts& machine, int64_t threadsCap);

// The fewest jobs of its stream a worker is planned for.
inline constexpr int64_t kJobsPerWorker = 3;

// `plan` for a tar stream of `streamBytes` (as the size pass foresees it;
// 0 or less: unknown, the plan as it is): no more workers than give each
// kJobsPerWorker jobs of it, never fewer than one, with the plan's job size.
// Each worker holds its match tables and the encoder's input ring a job more
// for each worker, all of it touched however short the stream: a stream of
// many small files (mostly headers and padding, a few hundred MB) would
// otherwise take the memory of every core's worker for a job or two each.
CompressionPlan fitToStream(CompressionPlan plan, int64_t streamBytes);
// The same for the seekable layout, whose workers each compress one whole
// frame of kSeekableFrameTarget to twice that: one per usable processor, at
// most `threadsCap`, no more than fit in the budget (at least one). The job
// size is the frame target.
CompressionPlan planSeekableCompression(const MachineFacts& machine, int64_t threadsCap);

// Spooled parts of an upload made while the archive is written: the one
// filling and the one on its way.
inline constexpr int kSpooledPartsAtOnce = 2;
// The most parts it holds in memory, where the budget has room for them.
inline constexpr int kMostPartsInMemory = 8;

// How a backup uploaded while its archive is written shares the budget
// between its parts and the compression.
struct StreamPlan {
  CompressionPlan compression;  // for what the parts in memory leave
  int partsInMemory = 0;        // 2 to kMostPartsInMemory; 0 when spooled
  bool spooled = false;         // parts filled in files, kSpooledPartsAtOnce at a time
  bool operator==(const StreamPlan&) const = default;
};

// The plan for parts of `partBytes` within `budgetBytes` (backupMemoryBudget
// of the machine's memory, or a test's): parts are held in memory while two
// of them take at most half the budget, else spooled to files. In memory they
// take the place of the file upload's buffers: where the file mode's plan
// leaves room for three or more, its workers and as many parts as fit (at
// most kMostPartsInMemory); else the workers are planned for what the parts
// leave: three parts (one filling, one waiting, one sent) unless the third
// costs a worker, then two.
StreamPlan planStreamedCompression(const MachineFacts& machine, int64_t threadsCap,
                                   int64_t partBytes, int64_t budgetBytes);

}  // namespace ostrel
