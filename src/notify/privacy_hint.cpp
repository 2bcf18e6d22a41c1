/*
 * Turns an error into advice only when it carries both a file path and EPERM; EACCES, the usual
 * mode-bit refusal, gets none.
 */
#include "notify/privacy_hint.h"

#include <cerrno>

#include "absl/strings/str_format.h"

namespace ostrel {

std::optional<std::string> privacyDenialHint(const Error& error, std::string_view program) {
  const std::string* path = error.filePath();
  if (path == nullptr || error.systemErrno() != EPERM) return std::nullopt;
  return absl::StrFormat("macOS 拒绝访问 %s：请在 系统设置 → 隐私与安全性 → 完全磁盘访问权限 中添加 %s",
                         *path, program);
}

}  // namespace ostrel
