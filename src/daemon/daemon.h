#pragma once

#include <memory>

#include "cloud/cos_client.h"
#include "core/config.h"
#include "core/error.h"
#include "run/backup_run.h"

namespace ostrel {

// Runs the daily schedule until a stop signal arrives (or the configuration
// watch cannot be set up). Reloads the configuration on every write. The
// status the program ends with: 0, or what a run's outcome ends it with
// (programEndStatus).
int startDaemonMode(Config cfg, std::shared_ptr<CosClient> cosClient);

// One scheduled run under the lock file, with the daemon's lines.
RunOutcome runScheduledBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient);

}  // namespace ostrel
