// Runs the archiver the way the program does (UTF-8 character type, logs to
// standard output and logs/ in the working directory) so that tests can read
// its real output. Usage:
//   archive_probe [--uid N] [--fsize-limit BYTES] [--locale NAME] [TUNING] compress SRC DST
//   archive_probe [--uid N] [--size-threads N] size DIR
// TUNING: --readers N, --window-bytes BYTES, --window-entries N, --file-bound
// BYTES, --size-threads N, --workers N (exactly that many), --job-bytes BYTES,
// --seekable 0|1 (the archiver's defaults where not given).
// The last line is "RESULT ok <sizes...>" or "RESULT error <kind> <text>"; a
// compress that succeeded first prints "UNREADABLE <count>" and a line
// "UNREADABLE_ENTRY <path>\t<error>" for each entry it names.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "engine/archive.h"

namespace {

int usage() {
  std::fputs(
      "usage: archive_probe [--uid N] [--fsize-limit BYTES] [--locale NAME] compress SRC DST | "
      "size DIR\n",
      stderr);
  return 2;
}

void printError(const ostrel::Error& err) {
  const char* kind = err.is(ostrel::ErrorKind::EmptySource) ? "empty" : "generic";
  ostrel::writeStdout(absl::StrFormat("RESULT error %s %s\n", kind, err.message()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ostrel::ArchiveTuning tuning;
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    std::string_view opt = argv[i];
    long value = std::atol(argv[i + 1]);
    if (opt == "--uid") {
      // Root reads every file; an unprivileged user sees permissions.
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(value)) != 0 ||
          ::setuid(static_cast<uid_t>(value)) != 0) {
        std::perror("drop privileges");
        return 3;
      }
    } else if (opt == "--locale") {
      // The character type the process runs with (C.UTF-8 unless given).
      std::setlocale(LC_CTYPE, argv[i + 1]);
    } else if (opt == "--fsize-limit") {
      // Writes past the limit fail with EFBIG, like a full disk.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    } else if (opt == "--readers") {
      tuning.readAhead.readers = static_cast<int>(value);
    } else if (opt == "--window-bytes") {
      tuning.readAhead.windowBytes = value;
    } else if (opt == "--window-entries") {
      tuning.readAhead.windowEntries = static_cast<int>(value);
    } else if (opt == "--file-bound") {
      tuning.readAhead.fileBound = value;
    } else if (opt == "--size-threads") {
      tuning.sizeThreads = static_cast<int>(value);
    } else if (opt == "--workers") {
      tuning.zstdWorkers = static_cast<int>(value);
      tuning.exactWorkers = true;
    } else if (opt == "--job-bytes") {
      tuning.zstdJobBytes = value;
    } else if (opt == "--seekable") {
      tuning.seekable = value != 0;
    } else {
      return usage();
    }
  }
  std::string_view cmd = i < argc ? argv[i] : "";
  if (cmd == "compress" && i + 2 < argc) {
    auto result = ostrel::compressData(argv[i + 1], argv[i + 2], tuning);
    if (result) {
      // The entries it could not read, then the result.
      ostrel::writeStdout(absl::StrFormat("UNREADABLE %d\n", result->unreadableCount));
      for (const auto& u : result->unreadable) {
        ostrel::writeStdout(absl::StrFormat("UNREADABLE_ENTRY %s\t%s\n", u.path, u.error));
      }
      ostrel::writeStdout(
          absl::StrFormat("RESULT ok %d %d\n", result->originalSize, result->compressedSize));
    } else {
      printError(result.error());
    }
  } else if (cmd == "size" && i + 1 < argc) {
    auto size = ostrel::calculateDirSize(argv[i + 1], tuning.sizeThreads);
    if (size) {
      ostrel::writeStdout(absl::StrFormat("RESULT ok %d\n", *size));
    } else {
      printError(size.error());
    }
  } else {
    return usage();
  }
  ostrel::flushLogs();
  return 0;
}
