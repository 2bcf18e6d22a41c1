#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "cloud/cos_client.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log.h"

namespace ostrel::bench {

struct BenchSetup {
  Config cfg;
  std::shared_ptr<CosClient> client;
};

// config/config.toml of the working directory and a COS client for it, or
// nothing after printing why to standard error.
inline std::optional<BenchSetup> setupFromConfig() {
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return std::nullopt;
  }
  auto client = createCOSClient(*cfg);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return std::nullopt;
  }
  return BenchSetup{*cfg, *client};
}

// Runs the job once and prints "seconds <wall time>" for the bench script,
// or the error on standard error. Returns the process's exit status.
inline int runTimed(const std::function<Status()>& job) {
  auto start = std::chrono::steady_clock::now();
  Status result = job();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  flushLogs();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("seconds %.3f\n", took.count());
  return 0;
}

}  // namespace ostrel::bench
