// TEMPORARY: stand-ins for the backup chain (engine/backup_job.h,
// cloud/retention.h) until the real one is merged. Delete this file at merge.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/strings/str_format.h"
#include "cloud/retention.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/backup_job.h"

namespace ostrel {

std::string generateArchivePath() {
  return absl::StrFormat("tmp/backup-%s.tar.zst", absl::FormatTime("%Y%m%d-%H%M%S", currentTime(), localZone()));
}

Status performBackup(const Config&, const std::shared_ptr<CosClient>&, const std::string& archivePath) {
  printLog("info", "[stub] performBackup " + archivePath);
  if (const char* s = std::getenv("OSTREL_STUB_BACKUP_SECONDS")) ::sleep(static_cast<unsigned>(std::atoi(s)));
  if (std::getenv("OSTREL_STUB_BACKUP_FAIL")) return std::unexpected(Error("stub failure"));
  auto fd = openFile(archivePath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  return ok();
}

Status deleteExpiredBackups(const CosClient&, const std::string&, const std::string&, int64_t) { return ok(); }

}  // namespace ostrel
