#pragma once

#include <memory>

#include "cloud/cos_client.h"
#include "core/config.h"
#include "core/error.h"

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

// Main menu option 1: one backup at once. A failed or empty backup ends the
// program from inside the run; a configuration problem shows an error screen
// and returns to the menu.
void handleImmediateBackup();

}  // namespace ostrel
