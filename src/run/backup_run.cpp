#include "run/backup_run.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_format.h"
#include "cloud/retention.h"
#include "cloud/transfer_progress.h"
#include "cloud/upload.h"
#include "core/backup_lock.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/workdir.h"
#include "crypto/configured_recipients.h"
#include "engine/archive.h"
#include "engine/exclude.h"
#include "notify/current_run.h"
#include "notify/damaged_keys.h"
#include "notify/privacy_hint.h"
#include "notify/run_record.h"
#include "run/archive_stream.h"
#include "run/archive_progress.h"
#include "run/disk_space.h"
#include "run/run_alerts.h"
#include "run/stay_awake.h"

namespace ostrel {
namespace {

constexpr const char* kCancellingText = "正在取消备份...";
constexpr const char* kRetentionInterruptedText = "清理过期备份已中断";

// "backup-YYYYMMDD-HHMMSS.tar.zst" (encrypted: "….tar.zst.age") for a run
// starting now (local time).
std::string archiveNameNow(bool encrypted) {
  const std::string stamp = absl::FormatTime("%Y%m%d-%H%M%S", currentTime(), localZone());
  return absl::StrFormat("backup-%s.tar.zst%s", stamp, encrypted ? ".age" : "");
}

// Stage durations come from the monotonic clock: a wall clock set during a
// run must not give a stage a negative length.
class Stopwatch {
 public:
  absl::Duration lap() {
    const auto now = std::chrono::steady_clock::now();
    const absl::Duration d = absl::FromChrono(now - last_);
    last_ = now;
    return d;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Archive bytes over content bytes of the last successful run, from its
// record; none without a record that holds both.
std::optional<double> lastSuccessRatio() {
  auto record = readRunRecord(kLastSuccessPath);
  if (!record || !*record) return std::nullopt;
  const std::optional<int64_t> source = (*record)->sourceBytes;
  const std::optional<int64_t> archive = (*record)->archiveBytes;
  if (!source || !archive || *source <= 0 || *archive <= 0) return std::nullopt;
  return static_cast<double>(*archive) / static_cast<double>(*source);
}

// Fails when the file system of tmp/ has less room than the archive of
// `sourceBytes` is expected to need. A file system that cannot be asked is
// not a reason to stop: a disk that fills up fails the archive anyway.
Status checkRoomForArchive(int64_t sourceBytes) {
  const std::optional<int64_t> available = freeDiskSpace(kTmpDir);
  if (!available) return ok();
  return checkDiskSpace(archiveSpaceNeeded(sourceBytes, lastSuccessRatio().value_or(1.0)),
                        *available);
}

// The exclude patterns of the configuration; a malformed one matches
// nothing and is named in a warning.
ExcludeRules excludeRules(const BackupConfig& backup) {
  if (!backup.Exclude) return ExcludeRules();
  ExcludeRules rules = ExcludeRules::compile(*backup.Exclude);
  for (const PatternProblem& problem : rules.problems()) {
    printLog("warn", absl::StrFormat("排除规则无效，已忽略: %s (%s)", problem.pattern,
                                     problem.reason));
  }
  return rules;
}

// The upload's options from the configuration. An unreadable cap is named in
// a warning and the upload goes without one.
UploadOptions uploadOptions(const CosConfig& cos) {
  UploadOptions options;
  if (!cos.UploadLimit) return options;
  if (std::optional<int64_t> limit = parseSizeText(*cos.UploadLimit)) {
    options.bytesPerSecond = *limit;
  } else {
    printLog("warn", "上传限速配置无效，不限速上传: " + *cos.UploadLimit);
  }
  return options;
}

// Deletes the objects earlier runs left damaged under a backup's name (see
// notify/damaged_keys.h); those it still cannot delete stay noted, and so
// do those left when `cancel` stops it.
void deleteDamagedObjects(const CosClient& client, const CancelToken& cancel) {
  auto keys = readDamagedKeys();
  if (!keys) {
    printLog("warn", keys.error().message());
    return;
  }
  if (keys->empty()) return;
  std::vector<std::string> left;
  for (const std::string& key : *keys) {
    Status removed = client.deleteObject(key, {.cancel = cancel});
    if (!removed && removed.error().is(ErrorKind::Cancelled)) {
      left.push_back(key);
      continue;
    }
    if (removed || removed.error().is(ErrorKind::NotFound)) {
      printLog("cleanup", absl::StrFormat("已删除 COS 上已损坏的文件: %s", key));
    } else {
      printLog("warn", absl::StrFormat("删除 COS 上已损坏的文件 %s 失败: %s", key,
                                       removed.error().message()));
      left.push_back(key);
    }
  }
  if (Status written = writeDamagedKeys(left); !written) {
    printLog("warn", "记录已损坏的文件失败: " + written.error().message());
  }
}

// Notes an object the upload left damaged in the bucket.
void noteDamagedObject(const std::string& key) {
  if (Status noted = addDamagedKey(key); !noted) {
    printLog("warn", "记录已损坏的文件失败: " + noted.error().message());
  }
}

// Every outcome ends here, once: the records and the alerts, then the caller.
RunOutcome announceEnd(const RunAlerts& alerts, RunReporter& reporter, RunOutcome outcome) {
  alerts.finished(outcome);
  reporter.finished(outcome);
  return outcome;
}

}  // namespace

ArchiveTuning archiveTuning(const BackupConfig& backup, const MachineFacts& machine) {
  int64_t cap = backup.Threads.value_or(0);
  if (cap < 0) {
    printLog("warn", absl::StrFormat("压缩线程数配置无效，自动选择: %d", cap));
    cap = 0;
  }
  const bool seekable = backup.Seekable.value_or(false);
  const CompressionPlan plan =
      seekable ? planSeekableCompression(machine, cap) : planCompression(machine, cap);
  ArchiveTuning tuning;
  tuning.seekable = seekable;
  tuning.zstdWorkers = plan.workers;
  tuning.zstdJobBytes = plan.jobBytes;
  return tuning;
}

std::optional<int> programEndStatus(const RunOutcome& outcome) {
  if (outcome.skipped()) return 0;
  if (const RunOutcome::Failed* failed = outcome.failed()) {
    if (failed->stage == RunStage::Prepare || failed->stage == RunStage::Cleanup) return 1;
  }
  return std::nullopt;
}

BackupRun::BackupRun(RunReporter& reporter, std::shared_ptr<const RunAlerts> alerts,
                     std::unique_ptr<StopSignalScope> stop, absl::Time start)
    : reporter_(&reporter), alerts_(std::move(alerts)), stop_(std::move(stop)), start_(start) {}

BackupRun::BackupRun(BackupRun&& other) noexcept
    : reporter_(other.reporter_),
      alerts_(other.alerts_),
      stop_(std::move(other.stop_)),
      start_(other.start_),
      owned_(std::exchange(other.owned_, false)) {}

RunOutcome BackupRun::finish(RunOutcome outcome) const {
  outcome.stopSignalled = stop_ && stop_->signalled();
  RunOutcome ended = announceEnd(*alerts_, *reporter_, std::move(outcome));
  // Its records are written: the run no longer needs to be found unfinished.
  removeCurrentRun();
  return ended;
}

BackupRun::~BackupRun() {
  if (owned_) (void)release();
}

std::expected<BackupRun, RunOutcome> BackupRun::claim(const Config& cfg, RunReporter& reporter) {
  const absl::Time start = currentTime();
  // From here on a stop signal cancels the run rather than ending the
  // process with tmp/ and the lock file left behind.
  auto stop = std::make_unique<StopSignalScope>(
      kCancellingText,
      reporter.trigger() == RunTrigger::Daemon ? kDaemonStopGrace : absl::ZeroDuration());
  // From here on the run's log lines are kept for a failure report.
  auto alerts = std::make_shared<const RunAlerts>(reporter.trigger(), cfg.Notify);
  // A run killed outright left no record of its end; a live one is no
  // business of this run's.
  if (std::optional<CurrentRun> unfinished = unfinishedRun()) {
    printLog("warn", unfinishedRunText(*unfinished));
  }
  std::optional<BackupRun> run;
  std::optional<RunOutcome::Failed> failure;
  {
    // Emptying tmp/ under a live run would destroy its archive and its lock
    // file: the lock file is tested, and tmp/ emptied, by one process at a time.
    auto section = enterLockSection();
    if (!section) {
      // Without the section the step is only as safe as the lock file alone.
      printLog("warn", "锁定工作目录失败: " + section.error().message());
    }
    if (checkBackupRunning()) {
      reporter.busy();
      return std::unexpected(
          announceEnd(*alerts, reporter, RunOutcome{start, currentTime(), RunOutcome::Busy{}}));
    }
    run.emplace(BackupRun(reporter, alerts, std::move(stop), start));
    // Into the history once, by the run that now holds the lock, before
    // this run's own file takes the killed run's place.
    // (Read again: a run that went first has recorded it already.)
    if (std::optional<CurrentRun> still = unfinishedRun()) recordUnfinishedRun(*still);
    if (auto prepared = prepareTempDir(); !prepared) {
      printLog("error", "准备临时目录失败: " + prepared.error().message());
      failure = RunOutcome::Failed{RunStage::Prepare, prepared.error()};
    } else if (auto created = createPidFile(); !created) {
      printLog("error", "创建PID文件失败: " + created.error().message());
      failure = RunOutcome::Failed{RunStage::Lock, created.error()};
    } else {
      // Only runs that hold the lock keep the history short.
      trimRunHistoryOrWarn();
      if (Status noted = writeCurrentRun(start); !noted) {
        // Only a killed run would miss it.
        printLog("warn", absl::StrFormat("写入 %s 失败: %s", kCurrentRunPath,
                                         noted.error().message()));
      }
    }
  }
  if (failure) {
    // Removing tmp/ takes the section again, so only after it was left.
    (void)run->release();
    return std::unexpected(run->finish(RunOutcome{start, currentTime(), std::move(*failure)}));
  }
  return std::move(*run);
}

RunOutcome BackupRun::runOnce(const Config& cfg, const std::shared_ptr<CosClient>& client,
                              RunReporter& reporter) {
  auto claimed = claim(cfg, reporter);
  if (!claimed) return std::move(claimed.error());
  return claimed->run(cfg, client);
}

RunOutcome BackupRun::run(const Config& cfg, const std::shared_ptr<CosClient>& client) {
  RunReporter& reporter = *reporter_;
  // Ends the run with `result`: tmp/ is removed (a failure to do so is only
  // the line's business on the paths that already failed) and reported.
  auto end = [&](auto result) {
    (void)release();
    return finish(RunOutcome{start_, currentTime(), std::move(result)});
  };
  const CancelToken& cancel = this->cancel();
  auto cancelled = [&](RunStage stage) {
    printLog("warn", kCancelledRunText);
    return end(RunOutcome::Cancelled{stage});
  };
  auto fail = [&](RunStage stage, Error error) {
    if (error.is(ErrorKind::Cancelled) || cancel.cancelled()) return cancelled(stage);
    RunOutcome::Failed failed{stage, std::move(error)};
    reporter.backupFailed(failed);
    if (auto hint = privacyDenialHintHere(failed.error)) printLog("warn", *hint);
    return end(std::move(failed));
  };

  reporter.started();
  alerts_->started(cancel);
  // Held until the run returns: a machine left alone must not sleep through it.
  const StayAwake awake;
  // A key that does not read stops the run before anything is written: an
  // encrypted configuration never turns into a plaintext backup.
  auto recipients = configuredRecipients(cfg.Encryption);
  if (!recipients) return fail(RunStage::Archive, recipients.error());
  RunOutcome::Done done;
  done.archiveName = archiveNameNow(!recipients->empty());
  done.key = cfg.Cos.Prefix + done.archiveName;
  const std::string archivePath = joinPath(kTmpDir, done.archiveName);
  Stopwatch watch;

  printLog("backup", "开始备份...");
  // A setting the user meant but the file holds under another name or table
  // is not applied: every run says so.
  for (const UnknownSetting& unknown : cfg.Unknown) printLog("warn", unknownSettingText(unknown));
  if (cancel.cancelled()) return cancelled(RunStage::Archive);
  const ExcludeRules excludes = excludeRules(cfg.Backup);
  UploadOptions upload = uploadOptions(cfg.Cos);
  upload.damagedObjectLeft = noteDamagedObject;
  upload.cancel = cancel;
  const ArchiveTuning tuning = archiveTuning(cfg.Backup, thisMachine());
  // One interval, and at most one warning about it, for the whole run.
  upload.progressInterval = progressIntervalFromEnvironment();
  ArchiveProgress packing(*upload.progressInterval);
  // The mode is chosen once the size pass knows the content; a streamed
  // archive never reaches tmp/.
  ArchiveStream stream(*client, done.key, upload, tuning.zstdWorkers);
  auto compressed = compressData(
      cfg.Backup.DataDir,
      [&](int64_t sourceBytes) -> Result<ArchiveTarget> {
        const ArchiveMode mode =
            OSTREL_TRY(chooseArchiveMode(cfg.Backup, checkRoomForArchive(sourceBytes)));
        OSTREL_TRY(reporter.beforeArchive(sourceBytes));
        if (mode == ArchiveMode::File) {
          ArchiveTarget file;
          file.file = archivePath;
          return file;
        }
        // Before this run's own object: what a listing shows as the newest
        // must not be a damaged one.
        deleteDamagedObjects(*client, cancel);
        return stream.start(cfg.Backup.DataDir, sourceBytes);
      },
      excludes, *recipients, cancel, tuning, &packing);
  done.archiveTime = watch.lap();
  if (!compressed) {
    if (compressed.error().is(ErrorKind::EmptySource)) {
      // Nothing to back up is not a failure.
      printLog("skip", compressed.error().message());
      return end(RunOutcome::SkippedEmptySource{compressed.error()});
    }
    // A failed upload ended the archive: the upload's error is the run's.
    if (stream.failed()) {
      auto uploaded = stream.finish();
      return fail(RunStage::Upload, uploaded ? Error("上传已停止") : uploaded.error());
    }
    stream.abandon();
    return fail(RunStage::Archive, Error::wrap("压缩失败: %w", compressed.error()));
  }
  if (cancel.cancelled()) {
    stream.abandon();
    return cancelled(RunStage::Archive);
  }
  done.sourceBytes = compressed->originalSize;
  done.archiveBytes = compressed->compressedSize;
  done.unreadableCount = compressed->unreadableCount;
  done.unreadable = std::move(compressed->unreadable);
  done.firstNotPermitted = std::move(compressed->firstNotPermitted);
  done.incompleteCount = compressed->incompleteCount;
  done.grownCount = compressed->grownCount;
  done.incomplete = std::move(compressed->incomplete);

  Result<UploadReceipt> uploaded = std::unexpected(Error(""));
  if (stream.started()) {
    uploaded = stream.finish();
  } else {
    // Before this run's own object: what a listing shows as the newest must
    // not be a damaged one.
    deleteDamagedObjects(*client, cancel);
    uploaded = uploadToCOS(*client, archivePath, done.key, upload);
  }
  done.uploadTime = watch.lap();
  if (!uploaded) return fail(RunStage::Upload, uploaded.error());
  done.crc64 = uploaded->crc64;

  // Cancelled after the upload: the backup is whole, only retention stops.
  auto retentionInterrupted = [&](const Status& status) {
    return cancel.cancelled() || (!status && status.error().is(ErrorKind::Cancelled));
  };
  // Uploads that a killed run left open; a failure here is only a warning.
  Status stale = abortStaleUploads(*client, cfg.Cos.Prefix, currentTime(), cancel);
  if (retentionInterrupted(stale)) {
    printLog("warn", kRetentionInterruptedText);
  } else {
    if (!stale) printLog("warn", stale.error().message());
    if (auto cleaned =
            deleteExpiredBackups(*client, cfg.Cos.Bucket, cfg.Cos.Prefix, cfg.Cos.KeepDays, cancel);
        retentionInterrupted(cleaned)) {
      printLog("warn", kRetentionInterruptedText);
    } else if (!cleaned) {
      reporter.retentionFailed(cleaned.error());
      done.retentionError = cleaned.error();
    }
  }
  done.retentionTime = watch.lap();

  if (Status removed = release(); !removed) {
    printLog("error", "清理临时目录失败: " + removed.error().message());
    return finish(
        RunOutcome{start_, currentTime(), RunOutcome::Failed{RunStage::Cleanup, removed.error()}});
  }
  // The backup is done but lacks what could not be read, or holds files
  // incomplete: the run's last word.
  for (const std::string& line : damageWarningLines(done)) printLog("warn", line);
  if (done.unreadableCount > 0) {
    if (done.firstNotPermitted) {
      if (auto hint = privacyDenialHintHere(*done.firstNotPermitted)) printLog("warn", *hint);
    }
  }
  return finish(RunOutcome{start_, currentTime(), std::move(done)});
}

Status BackupRun::release() {
  owned_ = false;
  // Under the section, so that no other run claims tmp/ while it goes.
  auto section = enterLockSection();
  Status removed = removeAll(kTmpDir);
  // The lock goes even when the rest of tmp/ could not.
  removePidFile();
  return removed;
}

}  // namespace ostrel
