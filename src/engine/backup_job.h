#pragma once

#include <memory>
#include <string>

#include "cloud/cos_client.h"
#include "core/config.h"
#include "core/error.h"

namespace ostrel {

// "tmp/backup-YYYYMMDD-HHMMSS.tar.zst" for a run starting now (local time).
std::string generateArchivePath();

// Archives the source into archivePath, then uploads it under Prefix + name.
// An empty source does not return: it logs the skip, removes tmp/ and ends
// the process with status 0.
Status performBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient,
                     const std::string& archivePath);

// One complete run: take the backup lock (which empties tmp/), back up,
// delete expired backups, remove tmp/ with the lock file. A failed backup,
// or a live run holding the lock, ends the process with status 1.
void performOneTimeBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient);

}  // namespace ostrel
