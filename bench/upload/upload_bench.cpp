// Uploads one file with uploadToCOS, for bench/upload/run.sh. Reads the [cos]
// table of config/config.toml in the working directory; prints the seconds
// the upload took on the last line.

#include <chrono>
#include <cstdio>

#include "cloud/cos_client.h"
#include "cloud/upload.h"
#include "common/bench_client.h"
#include "core/config.h"
#include "core/log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE KEY\n", argv[0]);
    return 2;
  }
  auto setup = ostrel::bench::setupFromConfig();
  if (!setup) return 1;
  ostrel::CosClient& client = *setup->client;
  return ostrel::bench::runTimed([&] {
    auto uploaded = ostrel::uploadToCOS(client, argv[1], argv[2]);
    if (!uploaded) return ostrel::Status(std::unexpected(uploaded.error()));
    return ostrel::ok();
  });
}
