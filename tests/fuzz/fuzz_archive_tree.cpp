// The judge of an archive's entries one after another (checkArchivedEntry,
// then ArchiveTree): whatever it lets through, no link of the tree it lets
// be restored leads outside the restored directory, as the system would
// resolve it there at the end. Input: one entry per line, a kind letter
// (f file, d directory, l link, p named pipe, v device, o other) and the
// path, then for a link a tab and its text.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "restore/archive_tree.h"
#include "restore/entry_rules.h"

namespace {

using ostrel::ArchivedEntry;
using Kind = ArchivedEntry::Kind;

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    const size_t slash = text.find('/', i);
    parts.emplace_back(text.substr(i, slash == std::string_view::npos ? slash : slash - i));
    if (slash == std::string_view::npos) return parts;
    i = slash + 1;
  }
}

std::string join(const std::vector<std::string>& at) {
  std::string path;
  for (const std::string& part : at) path += (path.empty() ? "" : "/") + part;
  return path;
}

// How the system resolves `text` from the directory `at` in the final tree:
// false when it climbs above the top.
bool staysInside(const std::map<std::string, ArchivedEntry>& tree, std::vector<std::string> at,
                 std::string_view text) {
  std::deque<std::string> rest;
  for (std::string& part : split(text)) rest.push_back(std::move(part));
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto it = tree.find(join(at));
    if (it == tree.end()) return true;  // nothing there: the lookup ends
    if (it->second.EntryKind == Kind::Directory) continue;
    if (it->second.EntryKind != Kind::Symlink) return true;  // not a directory
    if (++links > 40) return true;                           // the system gives up
    at.pop_back();
    const std::vector<std::string> parts = split(it->second.LinkTarget);
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ostrel::ArchiveTree judge;
  std::map<std::string, ArchivedEntry> tree;  // what a restore leaves
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ArchivedEntry e;
    switch (line[0]) {
      case 'd':
        e.EntryKind = Kind::Directory;
        break;
      case 'l':
        e.EntryKind = Kind::Symlink;
        break;
      case 'p':
        e.EntryKind = Kind::Fifo;
        break;
      case 'v':
        e.EntryKind = Kind::Device;
        break;
      case 'o':
        e.EntryKind = Kind::Other;
        break;
      default:
        e.EntryKind = Kind::File;
        break;
    }
    const std::string_view rest = line.substr(1);
    const size_t tab = rest.find('\t');
    e.Path = std::string(rest.substr(0, tab));
    if (tab != std::string_view::npos) e.LinkTarget = std::string(rest.substr(tab + 1));
    auto path = ostrel::checkArchivedEntry(e);
    ostrel::Status added =
        path ? judge.add(*path, e) : ostrel::Status(std::unexpected(path.error()));
    if (!added) {
      check(added.error().message().starts_with("备份中的条目不安全，拒绝恢复: "),
            "a refusal says so", added.error().message());
      continue;
    }
    if (path->empty() || e.EntryKind == Kind::Device) continue;  // nothing written
    const std::vector<std::string> parts = split(*path);
    for (size_t i = 1; i < parts.size(); ++i) {
      ArchivedEntry parent;
      parent.EntryKind = Kind::Directory;
      tree.try_emplace(join({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i)}),
                       parent);
    }
    tree.try_emplace(*path, e);
  }
  for (const auto& [path, e] : tree) {
    if (e.EntryKind != Kind::Symlink) continue;
    std::vector<std::string> at = split(path);
    at.pop_back();
    check(staysInside(tree, at, e.LinkTarget), "a restored link stays inside", path);
  }
  return 0;
}
