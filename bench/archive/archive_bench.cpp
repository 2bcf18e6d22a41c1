// Archives one directory the way a backup run does and prints the sizes:
//   archive_bench SRC DST
// Log lines go to standard output and logs/ of the working directory; the
// last line is "sizes <original> <compressed>".
#include <clocale>
#include <cstdio>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "engine/archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: archive_bench SRC DST\n", stderr);
    return 2;
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
  auto result = ostrel::compressData(argv[1], argv[2]);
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
