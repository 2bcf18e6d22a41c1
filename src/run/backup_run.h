#pragma once

// One backup run of this program, whoever starts it (the one-shot, the
// console's immediate backup, the schedule menu's run now, the daemon):
// take the lock → empty tmp/ → archive → upload → retention → clean up →
// release. The sequence lives here once; each caller supplies a reporter
// for its own lines and turns the outcome into what it does next.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/config.h"
#include "core/error.h"
#include "engine/archive.h"
#include "engine/compression_plan.h"

namespace ostrel {

class RunAlerts;

// How long a daemon's run may go on after the first stop signal: with its
// bounded clean-up, the daemon ends well before launchd kills it (20 s).
inline constexpr absl::Duration kDaemonStopGrace = absl::Seconds(12);

// The steps of a run, in order.
enum class RunStage {
  Lock,       // writing this run's lock file
  Prepare,    // emptying tmp/
  Archive,    // the size pass and the archive (and the check before writing it)
  Upload,     // the upload and its CRC-64 check
  Retention,  // deleting expired backups (a failure there does not fail the run)
  Cleanup,    // removing tmp/ after a finished upload
};

// How a run ended. Start and end are wall-clock times (currentTime()).
struct RunOutcome {
  struct Done {
    std::string archiveName;   // "backup-YYYYMMDD-HHMMSS.tar.zst" (encrypted: "….tar.zst.age")
    std::string key;           // the object's COS key (prefix + archive name)
    int64_t sourceBytes = 0;   // regular-file content found by the size pass
    int64_t archiveBytes = 0;  // the compressed archive
    // The CRC-64 (ECMA) that COS confirmed for the object; none when COS
    // answered without one.
    std::optional<uint64_t> crc64;
    absl::Duration archiveTime;
    absl::Duration uploadTime;
    absl::Duration retentionTime;
    // Deleting expired backups failed: reported, the backup itself is done.
    std::optional<Error> retentionError;
    // Entries of the source the archive pass could not read, which the
    // backup lacks: how many, the first kListedUnreadable of them, and the
    // error of the first the system refused with EPERM.
    int64_t unreadableCount = 0;
    std::vector<UnreadableEntry> unreadable;
    std::optional<Error> firstNotPermitted;
    // Files the backup holds incomplete (zero-filled after a failed read or
    // a shrink, or cut where they grew): how many, how many of them grew,
    // and the first kListedUnreadable of them.
    int64_t incompleteCount = 0;
    int64_t grownCount = 0;
    std::vector<IncompleteEntry> incomplete;
  };
  struct SkippedEmptySource {
    Error reason;  // "源目录 <dir> 为空，跳过备份"
  };
  struct Busy {};  // another live run held the lock; tmp/ was not touched
  struct Failed {
    RunStage stage;
    Error error;
  };
  // A stop signal cancelled the run in `stage` (Archive or Upload): it has
  // logged "备份已取消", nothing was uploaded and tmp/ is gone.
  struct Cancelled {
    RunStage stage;
  };

  absl::Time start;
  absl::Time end;
  std::variant<Done, SkippedEmptySource, Busy, Failed, Cancelled> result;
  // A stop signal arrived during the run, whatever its result (a signal
  // during retention leaves the run done): a caller that ends the program
  // after the run ends it as an interrupted command.
  bool stopSignalled = false;

  const Done* done() const { return std::get_if<Done>(&result); }
  const Failed* failed() const { return std::get_if<Failed>(&result); }
  bool busy() const { return std::holds_alternative<Busy>(result); }
  bool skipped() const { return std::holds_alternative<SkippedEmptySource>(result); }
  const Cancelled* cancelled() const { return std::get_if<Cancelled>(&result); }
};

// The status of a program that a stop signal interrupted (128 + SIGINT).
inline constexpr int kInterruptedStatus = 130;

// The status a run's outcome ends the whole program with, whoever started
// it: an empty source ends it with 0, a tmp/ that could not be emptied or
// removed with 1. Nothing for every other outcome: the caller decides.
std::optional<int> programEndStatus(const RunOutcome& outcome);

// How a run was started.
enum class RunTrigger {
  OneShot,    // the program run without a terminal
  Immediate,  // main menu option 1
  RunNow,     // the schedule menu's run now
  Daemon,     // the daemon's schedule
};

// What a caller hears of its run, in this order. The run logs its own steps
// (the lock's lines, "开始备份...", the archive's and the upload's lines) and
// the lines every caller shares (the lock file, emptying and removing tmp/,
// the skip of an empty source); the rest is the caller's.
class RunReporter {
 public:
  virtual ~RunReporter() = default;

  // How this caller starts its runs, for the run's record.
  virtual RunTrigger trigger() const = 0;
  // Another live run holds the lock; nothing was touched.
  virtual void busy() = 0;
  // The lock is taken and tmp/ is empty; the run's own lines follow.
  virtual void started() {}
  // After the size pass found `sourceBytes` of content, before the archive
  // file is created: an error fails the run at stage Archive with nothing
  // written (a check of free space, for one).
  virtual Status beforeArchive(int64_t sourceBytes) {
    (void)sourceBytes;
    return ok();
  }
  // The archive or the upload failed (stage Archive or Upload).
  virtual void backupFailed(const RunOutcome::Failed& failed) = 0;
  // Deleting expired backups failed; the run goes on as done.
  virtual void retentionFailed(const Error& error) = 0;
  // The run has ended and tmp/ is gone (or, for Busy, untouched), and its
  // records are written: every outcome passes here exactly once.
  virtual void finished(const RunOutcome& outcome) { (void)outcome; }
};

// A run that holds the lock. Made only by claim(); owns tmp/ and the lock
// file from then on: its destructor removes both whatever happened
// (exception, early return), unless run() already did.
//
// Every outcome, whichever way the run ends, writes logs/last-run.json (and
// logs/last-success.json for a done run), and cfg.Notify's pings and notice
// go out from here (see RunAlerts). From the claim to its end the run is
// named in logs/current-run.json (notify/current_run.h); a run that finds
// that file left by a process that is gone logs it before its first line.
//
// From claim() to its end a run holds a stop-signal scope (core/cancel.h):
// SIGINT or SIGTERM logs "正在取消备份..." at once and cancels the run's
// token, which the size pass, the archive, the upload and the retention
// check; tmp/ is removed, a multipart upload aborted and the run recorded as
// cancelled after it. A daemon's run (trigger Daemon) is let go on for
// kDaemonStopGrace after the first signal, as launchd's stop must not wait
// for a whole run; a second signal cancels it at once.
class BackupRun {
 public:
  // Under the working directory's lock section: tests the lock file (a
  // stale one is cleared and logged), adds a run killed outright to the
  // history as unfinished, empties tmp/ (mode 0700), writes this process's
  // lock file and trims the history. When the run cannot start, the outcome it
  // ended with instead: Busy (reported through `reporter`, tmp/ left alone),
  // or Failed at stage Prepare or Lock (logged, tmp/ removed).
  static std::expected<BackupRun, RunOutcome> claim(const Config& cfg, RunReporter& reporter);

  // claim() and run() in one: the whole run.
  static RunOutcome runOnce(const Config& cfg, const std::shared_ptr<CosClient>& client,
                            RunReporter& reporter);

  BackupRun(BackupRun&& other) noexcept;
  BackupRun& operator=(BackupRun&&) = delete;
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;
  ~BackupRun();

  // Archives cfg's source into tmp/ (mode 0600), uploads it under
  // cfg.Cos.Prefix + its name, deletes expired backups, removes tmp/ and
  // releases the lock. Call once.
  RunOutcome run(const Config& cfg, const std::shared_ptr<CosClient>& client);

 private:
  BackupRun(RunReporter& reporter, std::shared_ptr<const RunAlerts> alerts,
            std::unique_ptr<StopSignalScope> stop, absl::Time start);
  const CancelToken& cancel() const { return stop_->token(); }
  // Records and announces the outcome, then tells the reporter.
  RunOutcome finish(RunOutcome outcome) const;
  // Removes tmp/ with the lock file, under the lock section; the status of
  // removing tmp/.
  Status release();

  RunReporter* reporter_;
  std::shared_ptr<const RunAlerts> alerts_;
  std::unique_ptr<StopSignalScope> stop_;
  absl::Time start_;
  bool owned_ = true;  // tmp/ and the lock file are still to be removed
};

// How a run under `backup` compresses its archive on `machine`: the
// machine's plan with at most `threads` workers. A negative `threads` is
// named in a warning and taken as no cap.
ArchiveTuning archiveTuning(const BackupConfig& backup, const MachineFacts& machine);

}  // namespace ostrel
