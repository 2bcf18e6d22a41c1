#pragma once

#include <cstdio>
#include <memory>

#include "cloud/cos_client.h"
#include "core/config.h"

namespace ostrel::bench {

// The COS client for config/config.toml in the working directory, or null
// after printing why to standard error.
inline std::shared_ptr<CosClient> clientFromConfig() {
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return nullptr;
  }
  auto client = createCOSClient(*cfg);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return nullptr;
  }
  return *client;
}

}  // namespace ostrel::bench
