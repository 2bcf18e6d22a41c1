#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel {

// Deletes the backups under `cosBasePath` whose name gives a time earlier
// than now minus keepDays calendar days (local zone), with five workers.
// Fails only when a listing request fails, or with an error of kind
// Cancelled when `cancel` stopped it (what was already deleted stays so).
Status deleteExpiredBackups(const CosClient& client, const std::string& bucket,
                            const std::string& cosBasePath, int64_t keepDays,
                            const CancelToken& cancel = {});

// Aborts the multipart uploads under `cosBasePath` whose key is a backup's
// name and that were initiated more than 24 hours before `now` (a live
// upload of another run is younger): their parts would be billed for ever
// and show in no listing. Logs one cleanup line with how many went. Fails
// only when the listing fails (or, of kind Cancelled, when `cancel` stopped it).
Status abortStaleUploads(const CosClient& client, const std::string& cosBasePath, absl::Time now,
                         const CancelToken& cancel = {});

// The last element of the key begins with "backup-" and ends with ".tar.zst"
// or, encrypted, ".tar.zst.age". Every place that tells a backup from other
// objects (retention, the sweep of stale uploads, the list, verify, restore)
// asks this.
bool isBackupObject(const std::string& key);

// A backup object whose name ends ".tar.zst.age": an age file.
bool isEncryptedBackupObject(const std::string& key);

// The time in a backup name (digits read as UTC, either suffix taken off),
// and whether it could be read.
std::pair<absl::Time, bool> parseBackupTime(const std::string& key);

}  // namespace ostrel
