// Archives one directory the way a backup run does and prints the sizes:
//   archive_bench [--workers N] [--job-mib N] [--readers N] SRC DST
//   archive_bench --plan       # prints this machine's plan and ends
// --workers forces the number of Zstandard workers and --job-mib their job
// size in MiB (by default the archiver's own plan for this machine), to
// compare the memory and size of each; --readers
// the number of reader threads (1: the writer reads every file itself, as
// the sequential pass), to compare the speed of reading ahead; the size pass
// then uses as many threads. Log lines go to standard output and logs/ of
// the working directory; the last line is "sizes <original> <compressed>".
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "core/log.h"
#include "engine/archive.h"
#include "engine/compression_plan.h"

namespace {

int usage() {
  std::fputs("usage: archive_bench [--workers N] [--job-mib N] [--readers N] SRC DST\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::ArchiveTuning tuning;
  const ostrel::CompressionPlan plan = ostrel::planCompression(ostrel::thisMachine(), 0);
  tuning.zstdWorkers = plan.workers;
  tuning.zstdJobBytes = plan.jobBytes;
  if (argc == 2 && std::string_view(argv[1]) == "--plan") {
    ostrel::writeStdout(absl::StrFormat("workers %d job %d budget %d\n", plan.workers,
                                        plan.jobBytes, plan.budgetBytes));
    return 0;
  }
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    std::string_view opt = argv[i];
    int value = 0;
    if (!absl::SimpleAtoi(argv[i + 1], &value) || value < 1 || value > 64) {
      std::fputs("archive_bench: --workers, --job-mib and --readers take a number from 1 to 64\n",
                 stderr);
      return 2;
    }
    if (opt == "--workers") {
      tuning.zstdWorkers = value;
    } else if (opt == "--job-mib") {
      tuning.zstdJobBytes = int64_t{value} << 20;
    } else if (opt == "--readers") {
      tuning.readAhead.readers = value;
      tuning.sizeThreads = value;
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ostrel::writeStdout(absl::StrFormat("workers %d job %d readers %d budget %d\n",
                                      tuning.zstdWorkers, tuning.zstdJobBytes,
                                      tuning.readAhead.readers, plan.budgetBytes));
  auto result = ostrel::compressData(argv[i], argv[i + 1], tuning);
  if (!result) {
    ostrel::writeStdout(absl::StrFormat("error %s\n", result.error().message()));
    ostrel::flushLogs();
    return 1;
  }
  ostrel::writeStdout(
      absl::StrFormat("sizes %d %d\n", result->originalSize, result->compressedSize));
  ostrel::flushLogs();
  return 0;
}
