#pragma once

#include <string>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/error.h"

namespace ostrel {

// Uploads a local file under `cosPath` with progress lines and at most three
// attempts (pauses 500ms and 1s between them).
Status uploadToCOS(const CosClient& client, const std::string& localFile, const std::string& cosPath);

// The short remaining-time text of the progress line: "-", "45s", "2m4s", "1h", "25h".
std::string friendlyDuration(absl::Duration d);

}  // namespace ostrel
