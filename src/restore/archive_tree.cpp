#include "restore/archive_tree.h"

#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"

namespace ostrel {
namespace {

using Kind = ArchivedEntry::Kind;

// As many links as the system follows in one lookup before it gives up,
// and bounds on the work one link's walk may take.
constexpr int kMaxLinks = 40;
constexpr int kMaxSteps = 4096;
constexpr size_t kMaxPath = 4096;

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

}  // namespace

Status ArchiveTree::add(const std::string& path, const ArchivedEntry& entry) {
  if (path.empty()) return ok();  // the restored directory itself
  // The names above, nearest first, up to the first one held. A name keeps
  // the kind it was first held as, and is held only once every name above
  // it is a directory: above a directory held every name is one, and below
  // a name held that is not a directory none is held, so the first held is
  // the one to judge. Thousands of entries in one directory cost one look-up
  // each, not one for each name above them.
  size_t heldEnd = std::string::npos;  // where the nearest directory held ends
  for (size_t slash = path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    const absl::string_view parent(path.data(), slash);  // the map's own view type
    auto it = names_.find(parent);
    if (it == names_.end()) continue;
    if (it->second.kind == Kind::Directory) {
      heldEnd = slash;
      break;
    }
    if (it->second.kind == Kind::Symlink) {
      return std::unexpected(refused(path, "路径经过符号链接 " + std::string(parent)));
    }
    return std::unexpected(refused(path, "上级路径 " + std::string(parent) + " 不是目录"));
  }
  // The names below it are directories from now on, from the top down.
  for (size_t slash = path.find('/', heldEnd == std::string::npos ? 0 : heldEnd + 1);
       slash != std::string::npos; slash = path.find('/', slash + 1)) {
    names_.try_emplace(path.substr(0, slash));
  }
  if (auto it = names_.find(path); it != names_.end()) {
    if (it->second.kind == Kind::Directory && entry.EntryKind == Kind::Directory) return ok();
    return std::unexpected(refused(path, "与前面的条目同名"));
  }
  if (entry.EntryKind == Kind::Symlink && climbs(entry.LinkTarget)) {
    Place at;
    if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
      for (std::string_view part : elements(std::string_view(path).substr(0, slash))) at.push(part);
    }
    Budget budget;
    switch (follow(at, entry.LinkTarget, true, budget)) {
      case Walk::Inside:
        break;
      case Walk::Outside:
        return std::unexpected(refused(path, "符号链接指向恢复目录之外: " + entry.LinkTarget));
      case Walk::TooDeep:
        return std::unexpected(refused(path, "符号链接的层数过多: " + entry.LinkTarget));
      case Walk::TooLong:
        return std::unexpected(refused(path, "符号链接经过的路径过长: " + entry.LinkTarget));
    }
    // The walk may have claimed the link's own name as a directory.
    if (names_.contains(path)) return std::unexpected(refused(path, "符号链接经过它自己"));
  }
  names_.emplace(path,
                 Node{entry.EntryKind, entry.EntryKind == Kind::Symlink ? entry.LinkTarget : ""});
  return ok();
}

// `whole`: `text` is a link's own text, whose last element is where the
// link points (not followed: a link there is inside by its own check).
// Otherwise `text` is the text of a link passed through on the way, and all
// of it is walked, as the system walks it. When a ".." climbs, every name on
// the way to where it climbs from is held to be a directory from then on:
// were one of them to become a link later, the climb would start elsewhere
// and could lead out. A walk that never climbs needs no hold: whatever the
// names it goes down through become, it leads inside.
ArchiveTree::Walk ArchiveTree::follow(Place& at, std::string_view text, bool whole,
                                      Budget& budget) {
  const std::vector<std::string_view> parts = elements(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (++budget.steps > kMaxSteps) return Walk::TooDeep;
    if (part == "..") {
      if (at.ends.empty()) return Walk::Outside;
      // Every name on the way here is held, not only the one climbed out
      // of: where the walk went down through a name not yet known, a link
      // made there later would change what this ".." climbs from.
      for (const size_t end : at.ends) names_.try_emplace(at.path.substr(0, end));
      at.pop();
      continue;
    }
    at.push(part);
    if (at.path.size() > kMaxPath) return Walk::TooLong;
    if (whole && i + 1 == parts.size()) return Walk::Inside;
    auto it = names_.find(at.path);
    if (it == names_.end() || it->second.kind == Kind::Directory) continue;
    if (it->second.kind != Kind::Symlink) return Walk::Inside;  // leads nowhere: not a directory
    if (++budget.links > kMaxLinks) return Walk::TooDeep;
    const std::string linkText = it->second.linkText;
    at.pop();
    if (Walk w = follow(at, linkText, false, budget); w != Walk::Inside) return w;
  }
  return Walk::Inside;
}

void ArchiveTree::Place::push(std::string_view part) {
  if (!path.empty()) path += '/';
  path += part;
  ends.push_back(path.size());
}

void ArchiveTree::Place::pop() {
  ends.pop_back();
  path.resize(ends.empty() ? 0 : ends.back());
}

}  // namespace ostrel
