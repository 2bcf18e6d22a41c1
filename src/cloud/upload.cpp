/*
 * Sends one local archive to COS under a given key, as a single PUT or in parts, and settles
 * afterwards whether the bucket really holds it. uploadToCOS takes the file's size, plans from it,
 * and either hands over to uploadMultipart or runs its own retried PUT, whose attempts stream the
 * file through progress, CRC-64 and throttle wrappers. When the attempts are used up but the whole
 * file was sent at least once, a HEAD decides between counting the object as a success and
 * deleting it. The clean-up helpers log their failures instead of returning them, so the caller
 * sees the upload's own error.
 */
#include "cloud/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "cloud/cos_client.h"
#include "cloud/crc64.h"
#include "cloud/progress_reader.h"
#include "cloud/retry.h"
#include "cloud/throttle.h"
#include "cloud/upload_internal.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "util/environment.h"

namespace ostrel {
namespace {

constexpr size_t kMaxIntervalText = 20;
const absl::Duration kDefaultInterval = absl::Seconds(1);
// COS refuses a part under 1 MiB unless it is the last.
constexpr int64_t kLeastPartSize = int64_t{1} << 20;

}  // namespace

namespace upload_internal {

// An unset or empty value gives the default without a warning; a value that is too long,
// unparsable or out of range warns first. Both bounds are allowed: "1ms" and "60s" pass, "61s"
// falls back to 1s.
absl::Duration settleProgressInterval(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kDefaultInterval;
  if (value->size() > kMaxIntervalText) {
    printLog("warn", "环境变量 PROGRESS_INTERVAL 过长，使用默认值");
    return kDefaultInterval;
  }
  std::optional<absl::Duration> d = parseDurationText(*value);
  if (!d || *d < absl::Milliseconds(1) || *d > absl::Seconds(60)) {
    printLog("warn", "环境变量 PROGRESS_INTERVAL 格式无效或超出范围(1ms-60s)，使用默认值");
    return kDefaultInterval;
  }
  return *d;
}

ProgressPrinter uploadProgressPrinter() {
  return ProgressPrinter("upload", transferFormat("进度"));
}

void printProgress(int64_t read, int64_t total, int64_t rate, absl::Duration eta) {
  uploadProgressPrinter()(ProgressLine{read, total, rate, eta});
}

Result<std::string> initiateMultipartWithRetries(const CosClient& client, const std::string& key,
                                                 const CancelToken& cancel) {
  // Filled by the attempt that succeeds and read only once withRetries reports success, so a
  // failed start never returns an empty ID.
  std::string uploadId;
  Status initiated = withRetries(
      [&](int) -> Status {
        auto id = client.initiateMultipartUpload(key, {.cancel = cancel});
        if (!id) return std::unexpected(Error::wrap("初始化分块上传失败: %w", id.error()));
        uploadId = std::move(*id);
        return ok();
      },
      warnUploadRetry, {.cancel = cancel});
  if (!initiated) return std::unexpected(initiated.error());
  return uploadId;
}

void abortMultipartParts(const CosClient& client, const std::string& key,
                         const std::string& uploadId, bool cancelled) {
  // One deadline covers all the attempts and the pauses between them, not each attempt anew: if
  // the first fails after 4s of the 10s, the next request gets less than 6s. After a cancel just
  // under 3s is left, which next() rounds down to 2.9s.
  const CleanupDeadline deadline(cancelled ? kCancelledAbortTimeout : kCleanupRequestTimeout);
  Status aborted = withRetries(
      [&](int) -> Status {
        Status sent = client.abortMultipartUpload(key, uploadId, deadline.next());
        // No such upload: an earlier attempt, or Complete, already ended it.
        if (!sent && sent.error().is(ErrorKind::NotFound)) return ok();
        // Once the time is spent no attempt follows.
        if (!sent && deadline.spent()) return std::unexpected(permanentError(sent.error()));
        return sent;
      },
      [](int attempt, absl::Duration pause, const Error& err) {
        printLog("warn", absl::StrFormat("取消分块上传失败，准备重试（第 %d/3 次，%s 后重试）：%s",
                                         attempt, formatDurationText(pause), err.message()));
      },
      {.attempts = cancelled ? 1 : 3});
  if (!aborted) {
    printLog("warn", absl::StrFormat("取消分块上传失败: %s", aborted.error().message()));
  }
}

// The upload has failed already when this runs, so a failed delete does not change the result;
// `left` is called in that case alone, because only then does the object stay behind.
void removeDamagedObject(const CosClient& client, const std::string& key,
                         const CleanupDeadline& deadline, bool checked,
                         const DamagedObjectFn& left) {
  const char* what = checked ? "已损坏" : "无法检查";
  if (Status removed = client.deleteObject(key, deadline.next()); !removed) {
    printLog("warn", absl::StrFormat("删除 COS 上%s的文件 %s 失败: %s", what, key,
                                     removed.error().message()));
    if (left) left(key);
    return;
  }
  printLog("warn", absl::StrFormat("已删除 COS 上%s的文件: %s", what, key));
}

// Lists the errors that rule out a stored object and treats every other kind, such as a lost
// answer or a CRC mismatch, as a possible one. A new error kind therefore leads to a HEAD rather
// than to an overlooked object.
bool mayHaveStored(const Error& error) {
  return !error.is(ErrorKind::CosRefused) && !error.is(ErrorKind::NotFound) &&
         !error.is(ErrorKind::Cancelled);
}

bool keepIfWhole(const CosClient& client, const std::string& key, uint64_t crc,
                 const DamagedObjectFn& left, const CleanupDeadline& deadline) {
  auto held = client.headObject(key, deadline.next());
  if (!held && held.error().is(ErrorKind::NotFound)) return false;
  // A HEAD answer without a CRC does not count as whole, although a PUT answer without one is
  // accepted: here the checksum is the only proof that the object is this archive.
  if (held && held->Crc64ecma && checkCrc64(crc, held->Crc64ecma)) {
    printLog("upload", absl::StrFormat("COS 上的文件与本地归档的 CRC64 一致: %s", key));
    return true;
  }
  // What could not be checked may be damaged: it goes as a damaged one would.
  if (!held) printLog("warn", "无法检查 COS 上的文件: " + key);
  removeDamagedObject(client, key, deadline, held.has_value(), left);
  return false;
}

void warnUploadRetry(int attempt, absl::Duration pause, const Error& error) {
  printLog("warn", absl::StrFormat("上传失败，准备重试（第 %d/3 次，%s 后重试）：%s", attempt,
                                   formatDurationText(pause), error.message()));
}

Error finalUploadError(Error cause) {
  return Error::wrap("上传文件到 COS 失败（已重试 3 次）：%w", std::move(cause));
}

// Each variable is taken on its own, and a negative or unparsable one leaves its default. A
// threshold of 0 is valid and sends every non-empty file multipart; a part size of 0 is raised to
// 1 MiB.
UploadLimits uploadLimits(std::optional<std::string_view> threshold,
                          std::optional<std::string_view> partSize) {
  UploadLimits limits{kMaxSinglePut, kPartSize};
  int64_t v = 0;
  if (threshold && absl::SimpleAtoi(std::string(*threshold), &v) && v >= 0) limits.maxSinglePut = v;
  if (partSize && absl::SimpleAtoi(std::string(*partSize), &v) && v >= 0)
    limits.partSize = std::max(v, kLeastPartSize);
  return limits;
}

UploadPlan planUpload(int64_t size, const UploadLimits& limits) {
  if (size <= limits.maxSinglePut) return UploadPlan{};
  // Grown to whole MiB so that kMaxParts parts hold the file.
  int64_t partSize = std::max(limits.partSize, kLeastPartSize);
  // Rounded up, or the last bytes would need a part beyond kMaxParts. With the default 16 MiB,
  // 10000 parts hold 156.25 GiB; a 200 GiB file needs 20.48 MiB a part, which grows to 21 MiB and
  // gives 9753 parts, the last of 8 MiB.
  const int64_t needed = (size + kMaxParts - 1) / kMaxParts;
  if (partSize < needed) partSize = (needed + kLeastPartSize - 1) / kLeastPartSize * kLeastPartSize;
  return UploadPlan{true, partSize, (size + partSize - 1) / partSize};
}

}  // namespace upload_internal

Result<UploadReceipt> uploadToCOS(const CosClient& client, const std::string& localFile,
                   const std::string& cosPath, const UploadOptions& options) {
  struct stat st {};
  if (::stat(localFile.c_str(), &st) != 0) {
    return std::unexpected(
        Error::wrap("获取本地文件信息失败: %w", systemError("stat " + localFile)));
  }
  // Taken once, before any attempt: the plan, the progress total and the length given to putObject
  // all rest on this size.
  const int64_t size = st.st_size;

  printLog("upload", absl::StrFormat("开始上传文件: %s → %s", localFile, cosPath));
  // An interval settled by the caller is used unchecked, and the environment is then not read, so
  // its warning is not logged again here.
  const absl::Duration interval =
      options.progressInterval
          ? *options.progressInterval
          : upload_internal::settleProgressInterval(environmentValue("PROGRESS_INTERVAL"));

  const upload_internal::UploadPlan plan = upload_internal::planUpload(
      size, upload_internal::uploadLimits(environmentValue("OSTREL_TEST_MULTIPART_THRESHOLD"),
                                          environmentValue("OSTREL_TEST_PART_SIZE")));
  // One bucket for every request of this upload, retries included.
  std::optional<Throttle> throttle;
  if (options.bytesPerSecond > 0) throttle.emplace(options.bytesPerSecond);
  // Points into the local `throttle`, which therefore has to outlive both the multipart call and
  // the retries below; null means no cap.
  Throttle* cap = throttle ? &*throttle : nullptr;
  if (plan.multipart) {
    return upload_internal::uploadMultipart(client, localFile, cosPath, size, plan, interval, cap,
                                            options.damagedObjectLeft, options.cancel);
  }

  std::optional<ObjectAnswer> answer;
  uint64_t crc = 0;
  // An attempt read the whole file (so `crc` is the archive's) and may have
  // left an object behind.
  bool mayHaveLeftObject = false;
  Status put = withRetries(
      [&](int) -> Status {
        // Opened anew for each attempt, so that every one reads from the first byte and not from
        // where a failed one stopped.
        auto file = openFile(localFile, O_RDONLY | O_CLOEXEC);
        if (!file) {
          // The archive cannot be opened: no retry helps.
          return std::unexpected(permanentError(Error::wrap("打开本地文件失败: %w", file.error())));
        }
        progressReader reader =
            newProgressReader(file->get(), size, interval, upload_internal::printProgress);
        // Built from the inside out: putObject pulls from `throttled`, which pulls through
        // `checked` and `body` from the file, so the CRC is computed over the same bytes that are
        // sent.
        ProgressBody body(reader);
        Crc64Body checked(body);
        ThrottledBody throttled(checked, cap);
        auto sent = client.putObject(cosPath, throttled, size, {.cancel = options.cancel});
        // Before the end of the file the CRC covers only a prefix and could not be compared with a
        // stored object. The flag is never reset: if attempt 1 loses its answer and attempt 3 is
        // refused, the object from attempt 1 must still be looked for.
        if (checked.ended()) {
          crc = checked.crc();
          if (sent || upload_internal::mayHaveStored(sent.error())) mayHaveLeftObject = true;
        }
        if (!sent) return std::unexpected(sent.error());
        // A mismatch turns an answered PUT into a failed attempt. This comes after the flag is
        // set, so the damaged object is remembered, and before `answer` is filled, so that holds a
        // checked answer only.
        OSTREL_TRY(checkCrc64(checked.crc(), sent->Crc64ecma));
        answer = std::move(*sent);
        return ok();
      },
      upload_internal::warnUploadRetry, {.cancel = options.cancel});
  // These two kinds end the retries early, so they are returned as they are, without the final
  // wording that speaks of three tries.
  if (!put && (put.error().is(ErrorKind::Permanent) || put.error().is(ErrorKind::Cancelled))) {
    return std::unexpected(put.error());
  }
  if (put) {
    printLog("upload", "文件上传完成");
    return UploadReceipt{confirmedCrc64(crc, answer->Crc64ecma)};
  }
  // An attempt may have left an object under the backup's name: a damaged
  // one would be kept as a backup, a whole one (its answer lost) is one.
  if (mayHaveLeftObject &&
      upload_internal::keepIfWhole(client, cosPath, crc, options.damagedObjectLeft)) {
    printLog("upload", "文件上传完成");
    // keepIfWhole has compared this CRC with the one COS holds, so the receipt carries it
    // directly; no PUT answer passed the check here, and `answer` is empty.
    return UploadReceipt{crc};
  }
  return std::unexpected(upload_internal::finalUploadError(std::move(put.error())));
}

}  // namespace ostrel
