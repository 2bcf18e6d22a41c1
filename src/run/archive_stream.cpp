#include "run/archive_stream.h"

#include "absl/strings/str_format.h"
#include "cloud/stream_parts.h"
#include "core/log.h"
#include "core/workdir.h"
#include "engine/compression_plan.h"
#include "run/disk_space.h"

namespace ostrel {
namespace {

// The most the archive of `sourceBytes` of content can take: the content,
// what Zstandard adds to data it cannot compress (under 1/128), the tar
// headers and padding (a generous eighth: files of 8 KiB on average and up)
// and the encryption's tags (16 bytes per 64 KiB). Smaller files yet are
// what the doubled parts beyond part 9,000 are kept for.
int64_t archiveBound(int64_t sourceBytes) {
  return sourceBytes + sourceBytes / 128 + sourceBytes / 8 + sourceBytes / 4096 +
         (int64_t{1} << 20);
}

// The backup's memory budget, or for tests what OSTREL_TEST_MEMORY_BUDGET
// (bytes) puts in its place.
int64_t streamMemoryBudget(const MachineFacts& machine) {
  if (auto bytes = streamTestMemoryBudget()) return *bytes;
  return backupMemoryBudget(machine.physicalMemoryBytes);
}

// Whether tmp/ has room for the spooled parts (a file system that cannot
// be asked is taken to have it).
bool roomToSpool(int64_t partSize) {
  const std::optional<int64_t> free = freeDiskSpace(kTmpDir);
  return !free || *free >= kSpooledPartsAtOnce * partSize + kDiskSpaceMargin;
}

}  // namespace

Result<ArchiveMode> chooseArchiveMode(const BackupConfig& backup, const Status& roomForFile) {
  if (backup.Stream) {
    if (*backup.Stream) return ArchiveMode::Stream;
    if (!roomForFile) return std::unexpected(roomForFile.error());
    return ArchiveMode::File;
  }
  if (roomForFile) return ArchiveMode::File;
  printLog("warn", "磁盘空间不足以存放归档，改为边压缩边上传");
  return ArchiveMode::Stream;
}

Result<ArchiveTarget> ArchiveStream::start(const std::string& source, int64_t sourceBytes) {
  const int64_t partSize = OSTREL_TRY(streamPartSize(archiveBound(sourceBytes), streamLeastPart()));
  const MachineFacts machine = thisMachine();
  const StreamPlan plan =
      planStreamedCompression(machine, fileWorkers_, partSize, streamMemoryBudget(machine));
  printLog("upload", absl::StrFormat("开始边压缩边上传: %s → %s", source, key_));
  StreamUploadOptions stream;
  stream.partSize = partSize;
  stream.upload = options_;
  stream.interval = options_.progressInterval;
  stream.sourceDone = &contentBytes_;
  stream.sourceTotal = sourceBytes;
  if (plan.spooled && roomToSpool(partSize)) {
    stream.partsAtOnce = kSpooledPartsAtOnce;
    stream.spoolDir = kTmpDir;
  } else if (plan.spooled) {
    // A disk too short for two parts (the very disk that made the run
    // stream): two parts in memory beyond the budget, not a failed backup.
    stream.partsAtOnce = kSpooledPartsAtOnce;
  } else {
    stream.partsAtOnce = plan.partsInMemory;
  }
  upload_.emplace(client_, key_, std::move(stream));
  sink_.emplace(*upload_);
  ArchiveTarget target;
  target.sink = &*sink_;
  target.name = key_;
  target.contentBytes = &contentBytes_;
  target.compression = plan.compression;
  return target;
}

Result<UploadReceipt> ArchiveStream::finish() { return upload_->finish(); }

void ArchiveStream::abandon() {
  if (upload_) upload_->abandon();
}

}  // namespace ostrel
