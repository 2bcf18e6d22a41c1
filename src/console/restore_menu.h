#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console/backup_screen.h"
#include "crypto/age_header.h"
#include "restore/backup_list.h"

namespace ostrel {

// Main menu option 8: the backups in the bucket, newest first, 20 a page;
// one chosen is verified, restored whole or in part into a new directory, or
// its contents listed. Every failure, a cancelled restore included, comes
// back to the list after a pause; none ends the console.
void handleRestoreMenu();

// What one visit to the screen keeps: the identity that opens encrypted
// backups, whose passphrase is asked for once.
struct RestoreVisit {
  const ConfigWithClient& loaded;
  std::optional<AgeKeys> keys;
};

// The screens under one chosen backup (restore_actions.cpp). Each pauses
// before it returns.
void verifyFromMenu(RestoreVisit& visit, const StoredBackup& backup);
void restoreAllFromMenu(RestoreVisit& visit, const StoredBackup& backup);
// Asks for the paths or patterns, one a line, up to an empty one.
void restorePartFromMenu(RestoreVisit& visit, const StoredBackup& backup);
// The restore of the given patterns (none: the whole backup); asks for the
// directory.
void restorePatternsFromMenu(RestoreVisit& visit, const StoredBackup& backup,
                             const std::vector<std::string>& patterns);
// Reads the backup's entries once, then shows them 20 a page under a filter;
// a number restores that entry, "r" what the filter lists.
void showContentsFromMenu(RestoreVisit& visit, const StoredBackup& backup);

// The directory a restore of `backup` goes to by default:
// "~/ostrel-恢复/<name without .tar.zst>".
std::string defaultRestoreDir(const StoredBackup& backup);
// `dir` with a leading "~" (alone or before "/") as the home directory.
std::string expandHome(const std::string& dir);

}  // namespace ostrel
