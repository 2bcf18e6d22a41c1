// Takes the backup lock the way a scheduled run does, racing another copy of
// itself: waits until the instant given (nanoseconds of the wall clock), then tests the lock file,
// empties tmp/ and writes its own lock file under the lock section. Prints
// (on standard error; standard output has the log lines) "skipped" when the other copy holds the lock, or "took" and, after holding
// the lock as a run would until its standard input ends (the test ends it
// once the other copy has decided), whether its lock file is still intact.
// With a second argument "check" it only tests the lock and prints "running"
// or "free".
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/fs.h"
#include "core/workdir.h"
#include "core/backup_lock.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc < 2 || ::chdir(argv[1]) != 0) return 2;
  // "check": only test the lock, as a user other than the file's owner may.
  if (argc == 3 && std::string(argv[2]) == "check") {
    std::fputs(checkBackupRunning() ? "running\n" : "free\n", stderr);
    return 0;
  }
  // Both copies spin until the same instant, so they reach the lock within
  // microseconds of each other.
  const long long start = argc == 3 ? std::atoll(argv[2]) : 0;
  for (;;) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec * 1000000000LL + ts.tv_nsec >= start) break;
  }
  {
    auto section = enterLockSection();
    if (!section) return 3;
    if (checkBackupRunning()) {
      std::fputs("skipped\n", stderr);
      return 0;
    }
    if (!prepareTempDir() || !createPidFile()) return 4;
  }
  char c;
  ssize_t n;
  while ((n = ::read(0, &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
  }
  auto content = readFile(kPidFilePath);
  const bool intact = content && *content == std::to_string(::getpid());
  std::fputs(intact ? "took intact\n" : "took broken\n", stderr);
  (void)removeAll(kTmpDir);
  return 0;
}
