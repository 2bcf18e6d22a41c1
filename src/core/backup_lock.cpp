/*
 * Keeps two backup runs in one working directory apart, using a PID file as the lasting mark and
 * flock on the directory for the short step around it. A run enters the section, tests the PID
 * file, and writes its own while still inside. Testing also cleans up: content that names no live
 * process gets the file deleted.
 */
#include "core/backup_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "core/workdir.h"

namespace ostrel {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void deletePidFile() { (void)::unlink(kPidFilePath); }

}  // namespace

// Parses by hand into an unsigned magnitude, applying the sign last. " -12abc" gives -12, while
// "-" gives nothing.
std::optional<int64_t> readLockFileNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t firstDigit = i;
  uint64_t magnitude = 0;
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so the magnitude cannot wrap. For a positive number at
    // 922337203685477580, a next digit 7 still fits exactly, and 8 is refused.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (i == firstDigit) return std::nullopt;
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative)
    return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                            : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

bool checkBackupRunning() {
  struct stat st;
  if (::stat(kPidFilePath, &st) != 0) return false;

  auto text = readFile(kPidFilePath);
  if (!text) {
    printLog("error", "读取PID文件失败");
    return false;
  }
  std::optional<int64_t> pid = readLockFileNumber(*text);
  // Zero and negative values must not reach kill, which would take them as process groups rather
  // than one process.
  if (!pid || *pid <= 0) {
    printLog("error", "PID文件格式无效");
    deletePidFile();
    return false;
  }
  // A number beyond the range of process IDs cannot name a process.
  if (*pid > std::numeric_limits<pid_t>::max()) {
    printLog("error", "查找进程失败");
    deletePidFile();
    return false;
  }
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) {
    printLog("warn", absl::StrFormat("检测到备份进程正在运行 (PID: %d)", *pid));
    return true;
  }
  printLog("info", "发现残留的PID文件，清理中...");
  deletePidFile();
  return false;
}

Status createPidFile() {
  if (auto made = makeDirs(kTmpDir, 0700); !made) {
    return std::unexpected(Error::wrap("创建临时目录失败: %w", made.error()));
  }
  const pid_t self = ::getpid();
  // The process ID in the name keeps two processes from writing the same staging file, and the
  // shared directory keeps the rename within one file system.
  const std::string staging = absl::StrFormat("%s/.backup.pid.%d", kTmpDir, self);
  auto fd = openFile(staging, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  Status written = writeAll(fd->get(), std::to_string(self));
  // Closed before the rename, so an error reported only at close still stops the file from being
  // put in place.
  if (written) written = fd->close();
  if (written && ::rename(staging.c_str(), kPidFilePath) != 0) {
    written = std::unexpected(systemError(absl::StrFormat("rename %s %s", staging, kPidFilePath)));
  }
  if (!written) (void)::unlink(staging.c_str());
  return written;
}

void removePidFile() { deletePidFile(); }

Result<LockSection> enterLockSection() {
  // The directory itself is locked, so no extra lock file is needed. The lock belongs to this open
  // descriptor, which moves into the returned LockSection.
  auto dir = openFile(".", O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  while (::flock(dir->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(systemError("flock ."));
  }
  return LockSection(std::move(*dir));
}

}  // namespace ostrel
