#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/workdir.h"

namespace ostrel {

// The lock file of a scheduled run (kPidFilePath): the owner's process ID
// in decimal, with no sign, blanks or line break.

// The number at the start of a lock file's content: a decimal integer after
// optional blanks and an optional sign; whatever follows the digits is
// ignored. Nothing when there are no digits or the value does not fit in 64
// bits.
std::optional<int64_t> readLockFileNumber(std::string_view text);

// True when the lock file names a live process. A file whose content is not a
// positive number, or whose process is gone (or may not be signalled), is
// reported and deleted; an unreadable file is reported and left alone. Both
// count as no lock. A missing file is no lock and no log line.
bool checkBackupRunning();

// Writes the lock file with this process's ID (mode 0644), creating tmp/
// (mode 0700) when needed. The content is written beside the file and renamed into
// place, so a reader never finds a half-written number.
Status createPidFile();

// Deletes the lock file; a missing file or a failure is ignored. The run
// that wrote it releases it (run/backup_run.h).
void removePidFile();

// An advisory lock on the working directory, held while a run tests the
// lock file, empties tmp/ and writes its own lock file, and while it removes
// tmp/ at its end. Two daemons
// in the same directory pass this step one at a time, so they cannot both
// find the lock free and then empty each other's tmp/. The lock cannot live
// in tmp/ itself: emptying tmp/ is part of the step. Released on
// destruction (or when the process ends).
class LockSection {
 public:
  LockSection(LockSection&&) = default;
  LockSection& operator=(LockSection&&) = default;

 private:
  friend Result<LockSection> enterLockSection();
  explicit LockSection(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Waits until no other process holds the section, then takes it.
Result<LockSection> enterLockSection();

// The refusal of a run that finds another one holding the lock.
inline constexpr const char* kBackupBusyText =
    "已有备份正在运行 (tmp/backup.pid)，本次备份未执行，请等它结束后再试";

}  // namespace ostrel
