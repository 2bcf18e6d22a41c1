/*
 * Deletes backups older than a number of calendar days and aborts multipart uploads left
 * unfinished for more than 24 hours. A backup's age comes from the time in its name, an upload's
 * from its initiation time, and both jobs pass over keys that isBackupObject refuses. For the
 * deletion, the listing callback puts expired keys into a bounded queue that the workers of
 * DeletionPool empty; finish() must run before the totals are read. The upload sweep uses no
 * workers and goes from page to page by a pair of markers.
 */
#include "cloud/retention.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "cloud/object_listing.h"
#include "cloud/retention_internal.h"
#include "core/clock.h"
#include "core/log.h"
#include "util/bounded_queue.h"
#include "util/thread_group.h"

namespace ostrel {
namespace {

constexpr std::string_view kNamePrefix = "backup-";
constexpr std::string_view kNameSuffix = ".tar.zst";
// Needs a test of its own, because a name with this ending does not end with kNameSuffix.
constexpr std::string_view kEncryptedNameSuffix = ".tar.zst.age";
// Bounds the memory held by waiting keys: once 256 are queued, the listing waits for a worker.
constexpr size_t kQueueCapacity = 256;

// A key without a slash is returned whole; one that ends in a slash gives an empty name.
std::string_view lastElement(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Reads exactly `width` decimal digits.
bool readDigits(std::string_view text, int& out) {
  // The width is set by the caller's substr. At most four digits are passed, so `out` cannot
  // overflow.
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The deletion workers and what they share. Closing the queue and joining
// the workers happens on every way out of a run.
class DeletionPool {
 public:
  DeletionPool(const CosClient& client, const CancelToken& cancel)
      : client_(client), cancel_(cancel), queue_(kQueueCapacity) {}
  DeletionPool(const DeletionPool&) = delete;
  DeletionPool& operator=(const DeletionPool&) = delete;
  // An explicit finish() has often run by now, so closing and joining must bear being done twice.
  ~DeletionPool() { finish(); }

  Status start(int count) {
    count = std::max(count, 1);  // with none, a full queue would wait forever
    for (int i = 0; i < count; ++i) {
      if (const std::error_code failed = workers_.start([this] { work(); })) {
        // Workers already started are waiting for keys, so they are released and joined before the
        // error is returned.
        finish();
        return std::unexpected(Error(absl::StrFormat("启动删除线程失败: %s", failed.message())));
      }
    }
    return ok();
  }

  // Waits while the queue is full.
  void add(std::string key) { queue_.push(std::move(key)); }

  // Lets the workers carry out what is queued, then waits for all of them.
  void finish() {
    // Closing comes first: workers waiting on an open, empty queue would never end, and the join
    // would hang.
    queue_.close();
    workers_.join();
  }

  // The two counts are read under one lock so that they belong together; they are final only after
  // finish().
  std::pair<int64_t, int64_t> deletedAndFailed() {
    std::lock_guard lock(mutex_);
    return {deleted_, failed_};
  }

 private:
  void work() {
    while (std::optional<std::string> key = queue_.pop()) {
      // The loop goes on instead of returning, because the listing may be blocked in add() on a
      // full queue and needs it emptied.
      if (cancel_.cancelled()) continue;  // what is queued is only drained
      Status result = client_.deleteObject(*key, {.cancel = cancel_});
      // A deletion cut short by the cancellation counts neither as done nor as failed.
      if (!result && result.error().is(ErrorKind::Cancelled)) continue;
      if (!result) {
        printLog("error",
                 absl::StrFormat("删除 COS 对象失败: %s: %s", *key, result.error().message()));
        std::lock_guard lock(mutex_);
        ++failed_;
      } else {
        {
          // This scope ends before the log call, so other workers need not wait for the output to
          // update the counts.
          std::lock_guard lock(mutex_);
          ++deleted_;
        }
        printLog("cleanup", "已删除: " + *key);
      }
    }
  }

  const CosClient& client_;
  const CancelToken cancel_;
  BoundedQueue<std::string> queue_;
  ThreadGroup workers_;
  std::mutex mutex_;
  // Both counts are guarded by mutex_.
  int64_t deleted_ = 0;
  int64_t failed_ = 0;
};

}  // namespace

// Only the last element counts: "x/backup-20240131-023000.tar.zst" matches, "backup-x/notes.txt"
// does not. The middle of the name is not looked at, so a match may still have no readable time.
bool isBackupObject(const std::string& key) {
  std::string_view name = lastElement(key);
  return name.starts_with(kNamePrefix) &&
         (name.ends_with(kNameSuffix) || name.ends_with(kEncryptedNameSuffix));
}

bool isEncryptedBackupObject(const std::string& key) {
  return isBackupObject(key) && lastElement(key).ends_with(kEncryptedNameSuffix);
}

// "backup-20240131-023000.tar.zst" is cut down to the 15 characters "20240131-023000" and read as
// 02:30:00 on 31 January 2024. A missing prefix or suffix is no error here, so callers test
// isBackupObject first where that matters.
std::pair<absl::Time, bool> parseBackupTime(const std::string& key) {
  // The epoch would pass for a very old backup, so callers must look at the flag before they use
  // the time.
  const std::pair<absl::Time, bool> fail{absl::UnixEpoch(), false};
  std::string_view name = lastElement(key);
  if (name.starts_with(kNamePrefix)) name.remove_prefix(kNamePrefix.size());
  if (name.ends_with(kNameSuffix)) {
    name.remove_suffix(kNameSuffix.size());
  } else if (name.ends_with(kEncryptedNameSuffix)) {
    name.remove_suffix(kEncryptedNameSuffix.size());
  }
  // YYYYMMDD-HHMMSS
  if (name.size() != 15 || name[8] != '-') return fail;
  int year, month, day, hour, minute, second;
  if (!readDigits(name.substr(0, 4), year) || !readDigits(name.substr(4, 2), month) ||
      !readDigits(name.substr(6, 2), day) || !readDigits(name.substr(9, 2), hour) ||
      !readDigits(name.substr(11, 2), minute) || !readDigits(name.substr(13, 2), second)) {
    return fail;
  }
  const absl::CivilSecond cs(year, month, day, hour, minute, second);
  // The civil type normalises out-of-range fields (month 13, 31 April);
  // a value it had to move was not a valid date or time.
  if (cs.year() != year || cs.month() != month || cs.day() != day || cs.hour() != hour ||
      cs.minute() != minute || cs.second() != second) {
    return fail;
  }
  return {absl::FromCivil(cs, absl::UTCTimeZone()), true};
}

namespace retention_internal {

// Steps back on the calendar instead of by blocks of 24 hours, so days of 23 or 25 hours do not
// shift the time of day. From noon on 10 March, 7 days lead to noon on 3 March in `zone`.
absl::Time retentionCutoff(absl::Time now, absl::TimeZone zone, int64_t keepDays) {
  // Beyond a hundred million days (some 270,000 years) every backup is
  // newer than the cutoff anyway; the bound keeps the calendar arithmetic
  // far from overflowing on an absurd setting.
  constexpr int64_t kMaxDays = 100000000;
  const absl::CivilSecond local = absl::ToCivilSecond(now, zone);
  const absl::CivilDay day = absl::CivilDay(local) - std::min(keepDays, kMaxDays);
  // CivilDay holds only the date, so the time of day is put back here.
  const absl::CivilSecond back(day.year(), day.month(), day.day(), local.hour(), local.minute(),
                               local.second());
  // A wall-clock time that exists twice that day (or, in a gap, not at all)
  // reads as the earlier of its two offsets' instants.
  const absl::TimeZone::TimeInfo info = zone.At(back);
  // In a repeated hour `pre` is the earlier instant, in a gap `post` is. The earlier cutoff keeps
  // a borderline backup.
  return std::min(info.pre, info.post);
}

Status deleteExpiredBackups(const CosClient& client, const std::string& cosBasePath,
                            int64_t keepDays, const RetentionRun& run) {
  // Without this exit, 0 days would put the cutoff at `now` and make every earlier backup expire.
  if (keepDays <= 0) {
    printLog("info", "保留天数为 0 或负数，跳过过期文件清理");
    return ok();
  }
  printLog("cleanup", "开始清理过期备份文件...");
  const absl::Time cutoff = retentionCutoff(run.now, run.zone, keepDays);
  printLog("cleanup", absl::StrFormat("删除 %s 之前创建的备份文件",
                                      absl::FormatTime("%Y-%m-%d", cutoff, run.zone)));

  // Its destructor joins the workers, also when the next line returns early.
  DeletionPool pool(client, run.cancel);
  OSTREL_TRY(pool.start(run.workers));

  int64_t listedRaw = 0, listedFiles = 0, matched = 0, toDelete = 0;
  Status listed = listObjectPages(client, cosBasePath,
                                  [&](const ListObjectsResult& page) {
                                    for (const std::string& key : page.Keys) {
                                      // A page with "a/", "a/notes.txt" and one expired backup
                                      // adds 3 to listedRaw, 2 to listedFiles, and 1 each to
                                      // matched and toDelete.
                                      ++listedRaw;
                                      if (key.ends_with('/')) continue;
                                      ++listedFiles;
                                      if (!isBackupObject(key)) continue;
                                      ++matched;
                                      auto [created, readable] = parseBackupTime(key);
                                      // A backup whose time cannot be read is kept, as is one made
                                      // exactly at the cutoff.
                                      if (readable && created < cutoff) {
                                        pool.add(key);
                                        ++toDelete;
                                      }
                                    }
                                  },
                                  {.cancel = run.cancel});
  if (!listed && listed.error().is(ErrorKind::Cancelled)) {
    pool.finish();
    return std::unexpected(cancelledError());
  }
  if (!listed) {
    // Without a cancellation, the keys queued before the listing failed are still deleted before
    // the error is returned.
    pool.finish();
    return std::unexpected(Error::wrap("列举 COS 对象失败: %w", std::move(listed.error())));
  }
  pool.finish();
  // A cancellation during the last deletions leaves `listed` a success, so the token itself has to
  // be asked.
  if (run.cancel.cancelled()) return std::unexpected(cancelledError());

  auto [deleted, failed] = pool.deletedAndFailed();
  printLog("cleanup", absl::StrFormat("列举总数 %d 个（有效对象 %d 个），其中匹配备份命名 %d "
                                      "个，待删除 %d 个；实际删除 %d 个，失败 %d 个",
                                      listedRaw, listedFiles, matched, toDelete, deleted, failed));
  return ok();
}

}  // namespace retention_internal

Status deleteExpiredBackups(const CosClient& client, const std::string& /*bucket*/,
                            const std::string& cosBasePath, int64_t keepDays,
                            const CancelToken& cancel) {
  // The clock is read once, so all keys are measured against the same cutoff.
  return retention_internal::deleteExpiredBackups(
      client, cosBasePath, keepDays,
      {.now = currentTime(), .zone = localZone(), .workers = 5, .cancel = cancel});
}

Status abortStaleUploads(const CosClient& client, const std::string& cosBasePath, absl::Time now,
                         const CancelToken& cancel) {
  constexpr absl::Duration kStaleAfter = absl::Hours(24);
  int64_t aborted = 0;
  std::string keyMarker, uploadIdMarker;
  for (;;) {
    auto page =
        client.listMultipartUploads(cosBasePath, keyMarker, uploadIdMarker, {.cancel = cancel});
    if (!page && page.error().is(ErrorKind::Cancelled)) return std::unexpected(page.error());
    if (!page) return std::unexpected(Error::wrap("列举未完成的分块上传失败: %w", page.error()));
    for (const MultipartUploadInfo& upload : page->Uploads) {
      if (!isBackupObject(upload.Key)) continue;
      absl::Time initiated;
      std::string unread;
      // An upload is left alone when its start time cannot be read, or when it is exactly 24 hours
      // old or younger.
      if (!absl::ParseTime(absl::RFC3339_full, upload.Initiated, &initiated, &unread) ||
          now - initiated <= kStaleAfter) {
        continue;
      }
      OSTREL_TRY(cancel.check());
      if (Status done =
              client.abortMultipartUpload(upload.Key, upload.UploadId, {.cancel = cancel});
          !done) {
        if (done.error().is(ErrorKind::Cancelled)) return std::unexpected(done.error());
        // One failed abort is only logged and not counted; the sweep goes on with the next upload.
        printLog("warn",
                 absl::StrFormat("取消分块上传失败: %s: %s", upload.Key, done.error().message()));
        continue;
      }
      ++aborted;
    }
    if (!page->IsTruncated) break;
    // A truncated page that does not move the markers on would repeat forever.
    if (page->NextKeyMarker == keyMarker && page->NextUploadIdMarker == uploadIdMarker) {
      return std::unexpected(Error::wrap("列举未完成的分块上传失败: %w",
                                         Error("列表页标记为未完，却没有给出下一页的起点")));
    }
    keyMarker = page->NextKeyMarker;
    uploadIdMarker = page->NextUploadIdMarker;
  }
  printLog("cleanup", absl::StrFormat("已取消 %d 个超过 24 小时未完成的分块上传", aborted));
  return ok();
}

}  // namespace ostrel
