#pragma once

#include <memory>

#include "cloud/cos_client.h"
#include "core/config.h"
#include "core/error.h"

namespace ostrel {

// Runs the daily schedule until a stop signal arrives (or the configuration
// watch cannot be set up). Reloads the configuration on every write.
void startDaemonMode(Config cfg, std::shared_ptr<CosClient> cosClient);

// One scheduled run under the lock file.
Status runScheduledBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient);

}  // namespace ostrel
