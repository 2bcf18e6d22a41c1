#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "restore/entry_rules.h"

namespace ostrel {

// The names an archive has laid out so far, as a restore writes them, so
// that verify and restore judge every entry alike against what came before:
// each name is given once (a directory may be given again), nothing is
// written below a link or a name that is not a directory, and a link whose
// text climbs with ".." is followed through the links restored before it and
// must stay inside the restored directory. The names such a walk passes
// through as directories are held to be directories from then on, so that
// no later entry can turn one into a link and move where the earlier link
// points.
class ArchiveTree {
 public:
  // Records `path` (an entry's path as checkArchivedEntry cleaned it; "" is
  // the restored directory itself) of `entry`'s kind, or refuses it with
  // "备份中的条目不安全，拒绝恢复: %s (...)".
  Status add(const std::string& path, const ArchivedEntry& entry);

 private:
  struct Node {
    ArchivedEntry::Kind kind = ArchivedEntry::Kind::Directory;
    std::string linkText;  // links only
  };
  enum class Walk { Inside, Outside, TooDeep };

  // Follows `text` from the directory `at` (its elements) to where it leads.
  Walk follow(std::vector<std::string>& at, std::string_view text, bool whole, int& links);

  std::unordered_map<std::string, Node> names_;
};

}  // namespace ostrel
