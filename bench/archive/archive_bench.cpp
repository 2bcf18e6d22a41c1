// Archives one directory the way a backup run does and prints the sizes:
//   archive_bench [--workers N] SRC DST
// --workers forces the number of Zstandard workers (by default the
// archiver's own choice), to compare the memory of each count. Log lines go
// to standard output and logs/ of the working directory; the last line is
// "sizes <original> <compressed>".
#include <clocale>
#include <cstdio>
#include <string_view>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "core/log.h"
#include "engine/archive.h"
#include "engine/zstd_stream.h"

int main(int argc, char** argv) {
  int workers = ostrel::archiveZstdWorkers();
  int first = 1;
  if (argc == 5 && std::string_view(argv[1]) == "--workers") {
    if (!absl::SimpleAtoi(argv[2], &workers) || workers < 1 || workers > 64) {
      std::fputs("archive_bench: --workers takes a number from 1 to 64\n", stderr);
      return 2;
    }
    first = 3;
  } else if (argc != 3) {
    std::fputs("usage: archive_bench [--workers N] SRC DST\n", stderr);
    return 2;
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ostrel::writeStdout(absl::StrFormat("workers %d\n", workers));
  auto result = ostrel::compressData(argv[first], argv[first + 1], workers);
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
