/*
 * Decides whether a path may go to the text editor, and opens it if so. The path's text is checked
 * first, then its place under the config directory, and only then whether the file exists.
 */
#include "console/safe_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "console/editor.h"
#include "core/fs.h"
#include "core/workdir.h"

namespace ostrel {
namespace {

constexpr std::string_view kUnsafeTexts[] = {"..", ";", "&", "|", "`",  "$",
                                             "(",  ")", "<", ">", "\"", "'"};

}  // namespace

bool isSafePath(const std::string& path) {
  const std::string cleaned = cleanPath(path);
  for (std::string_view unsafe : kUnsafeTexts) {
    if (cleaned.find(unsafe) != std::string::npos) return false;
  }
  auto configDir = absolutePath(kConfigDir);
  // If either absolute path cannot be worked out, the answer is no.
  if (!configDir) return false;
  auto target = absolutePath(cleaned);
  if (!target) return false;
  // The added "/" keeps out siblings: with /w/conf as the directory, /w/conf/a passes and
  // /w/conf-old/a does not.
  return *target == *configDir || target->starts_with(*configDir + "/");
}

Status safeOpenEditor(const std::string& filePath) {
  if (!isSafePath(filePath)) return std::unexpected(Error("文件路径不安全: " + filePath));
  struct stat st;
  if (::stat(filePath.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(Error("文件不存在: " + filePath));
  }
  return openInTextEditor(filePath);
}

}  // namespace ostrel
