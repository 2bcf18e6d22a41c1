#include "restore/archive_tree.h"

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

using Kind = ArchivedEntry::Kind;

// As many links as the system follows in one lookup before it gives up.
constexpr int kMaxLinks = 40;

Error refused(const std::string& path, std::string_view why) {
  return Error(absl::StrFormat("备份中的条目不安全，拒绝恢复: %s (%s)", path, why));
}

std::vector<std::string_view> elements(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    const size_t slash = text.find('/', i);
    parts.push_back(text.substr(i, slash == std::string_view::npos ? slash : slash - i));
    if (slash == std::string_view::npos) return parts;
    i = slash + 1;
  }
}

bool climbs(std::string_view text) {
  for (std::string_view part : elements(text)) {
    if (part == "..") return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& at, std::string_view last) {
  std::string name;
  for (const std::string& part : at) name += part + "/";
  return name += last;
}

}  // namespace

Status ArchiveTree::add(const std::string& path, const ArchivedEntry& entry) {
  if (path.empty()) return ok();  // the restored directory itself
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    auto [it, added] = names_.try_emplace(parent);
    if (added || it->second.kind == Kind::Directory) continue;
    if (it->second.kind == Kind::Symlink) {
      return std::unexpected(refused(path, "路径经过符号链接 " + parent));
    }
    return std::unexpected(refused(path, "上级路径 " + parent + " 不是目录"));
  }
  if (auto it = names_.find(path); it != names_.end()) {
    if (it->second.kind == Kind::Directory && entry.EntryKind == Kind::Directory) return ok();
    return std::unexpected(refused(path, "与前面的条目同名"));
  }
  if (entry.EntryKind == Kind::Symlink && climbs(entry.LinkTarget)) {
    const size_t slash = path.rfind('/');
    std::vector<std::string> at;
    if (slash != std::string::npos) {
      for (std::string_view part : elements(std::string_view(path).substr(0, slash))) {
        at.emplace_back(part);
      }
    }
    int links = 0;
    switch (follow(at, entry.LinkTarget, true, links)) {
      case Walk::Inside:
        break;
      case Walk::Outside:
        return std::unexpected(refused(path, "符号链接指向恢复目录之外: " + entry.LinkTarget));
      case Walk::TooDeep:
        return std::unexpected(refused(path, "符号链接的层数过多: " + entry.LinkTarget));
    }
    // The walk may have claimed the link's own name as a directory.
    if (names_.contains(path)) return std::unexpected(refused(path, "符号链接经过它自己"));
  }
  names_.emplace(path, Node{entry.EntryKind,
                            entry.EntryKind == Kind::Symlink ? entry.LinkTarget : ""});
  return ok();
}

// `whole`: `text` is a link's own text, whose last element is where the
// link points (not followed: a link there is inside by its own check).
// Otherwise `text` is the text of a link passed through on the way, and all
// of it is walked, as the system walks it.
ArchiveTree::Walk ArchiveTree::follow(std::vector<std::string>& at, std::string_view text,
                                      bool whole, int& links) {
  const std::vector<std::string_view> parts = elements(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return Walk::Outside;
      at.pop_back();
      continue;
    }
    const bool last = whole && i + 1 == parts.size();
    std::string name = joined(at, part);
    auto it = names_.find(name);
    if (last) {
      at.emplace_back(part);
      return Walk::Inside;
    }
    if (it == names_.end()) {
      names_.emplace(std::move(name), Node{});  // from now on a directory
    } else if (it->second.kind == Kind::Symlink) {
      if (++links > kMaxLinks) return Walk::TooDeep;
      const std::string linkText = it->second.linkText;
      if (Walk w = follow(at, linkText, false, links); w != Walk::Inside) return w;
      continue;
    } else if (it->second.kind != Kind::Directory) {
      return Walk::Inside;  // leads nowhere: the system stops at a file
    }
    at.emplace_back(part);
  }
  return Walk::Inside;
}

}  // namespace ostrel
