/*
 * Decides whether an archive entry may be restored and under which cleaned path.
 * checkArchivedEntry tests the stored name first, then the entry's kind, then a symbolic link's
 * text, and returns the first refusal it meets. It works on strings alone and looks at nothing on
 * disk.
 */
#include "restore/entry_rules.h"

#include <string_view>

#include "absl/strings/str_format.h"
#include "core/fs.h"

namespace ostrel {
namespace {

constexpr size_t kMaxLinkText = 4096;  // PATH_MAX, the terminating zero included

// Compares whole elements: "a/../b" is caught, "a..b" is not.
bool hasDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

Error refused(std::string_view why, const ArchivedEntry& e) {
  return Error(absl::StrFormat("备份中的条目不安全，拒绝恢复: %s (%s)", e.Path, why));
}

}  // namespace

Result<std::string> checkArchivedEntry(const ArchivedEntry& e) {
  if (e.Path.empty()) return std::unexpected(refused("名称为空", e));
  if (e.Path.starts_with('/')) return std::unexpected(refused("绝对路径", e));
  if (hasDotDot(e.Path)) return std::unexpected(refused("路径包含 ..", e));
  if (e.HardLink) return std::unexpected(refused("硬链接", e));
  if (e.EntryKind == ArchivedEntry::Kind::Other) {
    return std::unexpected(refused("不是普通文件、目录、符号链接、命名管道或设备文件", e));
  }
  // Cleaning comes after hasDotDot, which must see the elements as stored.
  std::string path = cleanPath(e.Path);
  if (path == ".") path.clear();
  if (path.empty() && e.EntryKind != ArchivedEntry::Kind::Directory) {
    return std::unexpected(refused("占用了恢复目录本身", e));
  }
  if (e.EntryKind == ArchivedEntry::Kind::Symlink) {
    if (e.LinkTarget.empty()) return std::unexpected(refused("符号链接没有目标", e));
    // The system makes no link with a longer text.
    if (e.LinkTarget.size() >= kMaxLinkText) {
      return std::unexpected(
          refused(absl::StrFormat("符号链接的目标超过 %d 字节", kMaxLinkText - 1), e));
    }
    if (e.LinkTarget.starts_with('/')) {
      return std::unexpected(refused("符号链接指向绝对路径 " + e.LinkTarget, e));
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    // The link is resolved by text from its own directory: at "a/b/link", "../../x" reaches "x"
    // and passes, "../../../x" reaches "../x" and is refused. A link at the top has no directory,
    // and a joining slash would make its target absolute.
    const std::string reached = cleanPath(dir.empty() ? e.LinkTarget : dir + "/" + e.LinkTarget);
    if (reached == ".." || reached.starts_with("../")) {
      return std::unexpected(refused("符号链接指向恢复目录之外: " + e.LinkTarget, e));
    }
  }
  return path;
}

}  // namespace ostrel
