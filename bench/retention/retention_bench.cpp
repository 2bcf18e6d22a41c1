// Runs the retention once with a given number of deletion workers, for
// bench/retention/run.sh. Reads the [cos] table of config/config.toml in the
// working directory; prints the seconds the run took on the last line.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cloud/cos_client.h"
#include "cloud/retention_internal.h"
#include "core/clock.h"
#include "common/bench_client.h"
#include "core/config.h"
#include "core/log.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s WORKERS\n", argv[0]);
    return 2;
  }
  auto setup = ostrel::bench::setupFromConfig();
  if (!setup) return 1;
  const ostrel::Config& cfg = setup->cfg;
  ostrel::CosClient& client = *setup->client;
  ostrel::retention_internal::RetentionRun run{
      .now = ostrel::currentTime(), .zone = ostrel::localZone(), .workers = std::atoi(argv[1])};
  return ostrel::bench::runTimed([&] {
    return ostrel::retention_internal::deleteExpiredBackups(client, cfg.Cos.Prefix,
                                                            cfg.Cos.KeepDays, run);
  });
}
