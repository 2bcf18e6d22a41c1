// Archives one directory the way a backup run does and prints the sizes:
//   archive_bench [--workers N] [--job-mib N] [--readers N] [--recipient age1…] [--seekable 1]
//                 SRC DST
//   archive_bench --plan       # prints this machine's plan and ends
// --workers forces the number of Zstandard workers and --job-mib their job
// size in MiB (by default the archiver's own plan for this machine, with no
// more workers than the tar stream the size pass measures can feed), to
// compare the memory and size of each; --readers
// the number of reader threads (1: the writer reads every file itself, as
// the sequential pass), to compare the speed of reading ahead; the size pass
// then uses as many threads; --recipient encrypts the archive to that age
// public key, as a run with [encryption] does; --seekable 1 writes the
// seekable layout ([backup] seekable = true), with the seekable plan's
// workers unless --workers says otherwise. Log lines go to standard output and logs/ of
// the working directory; the last line is "sizes <original> <compressed>".
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "core/log.h"
#include "crypto/age_keys.h"
#include "engine/archive.h"
#include "engine/compression_plan.h"

namespace {

int usage() {
  std::fputs(
      "usage: archive_bench [--workers N] [--job-mib N] [--readers N] [--recipient age1…] "
      "[--seekable 1] SRC DST\n",
      stderr);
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
  std::vector<ostrel::AgeRecipient> recipients;
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    std::string_view opt = argv[i];
    if (opt == "--recipient") {
      auto recipient = ostrel::parseAgeRecipient(argv[i + 1]);
      if (!recipient) {
        std::fputs("archive_bench: --recipient takes an age1… public key\n", stderr);
        return 2;
      }
      recipients.push_back(*recipient);
      continue;
    }
    int value = 0;
    if (!absl::SimpleAtoi(argv[i + 1], &value) || value < 1 || value > 64) {
      std::fputs("archive_bench: --workers, --job-mib and --readers take a number from 1 to 64\n",
                 stderr);
      return 2;
    }
    if (opt == "--workers") {
      tuning.zstdWorkers = value;
      tuning.exactWorkers = true;
    } else if (opt == "--seekable") {
      tuning.seekable = true;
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
  if (tuning.seekable && !tuning.exactWorkers) {
    tuning.zstdWorkers = ostrel::planSeekableCompression(ostrel::thisMachine(), 0).workers;
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ostrel::writeStdout(absl::StrFormat("workers %d job %d readers %d budget %d\n",
                                      tuning.zstdWorkers, tuning.zstdJobBytes,
                                      tuning.readAhead.readers, plan.budgetBytes));
  auto result = ostrel::compressData(argv[i], argv[i + 1], tuning, recipients);
  if (!result) {
    ostrel::writeStdout(absl::StrFormat("error %s\n", result.error().message()));
    ostrel::flushLogs();
    return 1;
  }
  ostrel::writeStdout(absl::StrFormat("compressed with workers %d job %d\n",
                                      result->zstdWorkers, result->zstdJobBytes));
  ostrel::writeStdout(
      absl::StrFormat("sizes %d %d\n", result->originalSize, result->compressedSize));
  ostrel::flushLogs();
  return 0;
}
