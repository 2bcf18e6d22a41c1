#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "cloud/cos_client.h"
#include "core/config.h"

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

}  // namespace ostrel::bench
