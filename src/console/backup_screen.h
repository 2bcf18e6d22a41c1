#pragma once

#include <memory>

#include "cloud/cos_client.h"
#include "core/config.h"
#include "core/error.h"
#include "run/backup_run.h"

namespace ostrel {

// The configuration as a backup needs it: the file exists and loads, the
// credentials are set and the bucket name has the 'name-appid' form.
Result<Config> loadAndValidateConfig();

struct ConfigWithClient {
  Config cfg;
  std::shared_ptr<CosClient> client;
};

// loadAndValidateConfig and a COS client for it.
Result<ConfigWithClient> loadConfigWithClient();

// One backup with the lines of the one-shot and of main-menu option 1. True
// when it is done ("备份流程完成"), false when a live run held the lock (the
// refusal is logged). Every other end ends the program: a failed run with
// status 1, an empty source with 0, a run that a stop signal interrupted
// with 130.
bool runOneTimeBackup(const Config& cfg, const std::shared_ptr<CosClient>& client,
                      RunTrigger trigger);

// Main menu option 1: one backup at once. A failed or empty backup ends the
// program; a live run's refusal, like a configuration problem, pauses and
// returns to the menu.
void handleImmediateBackup();

}  // namespace ostrel
