#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/error.h"
#include "restore/entry_rules.h"

namespace ostrel {

// The names an archive has laid out so far, as a restore writes them, so
// that verify and restore judge every entry alike against what came before:
// each name is given once (a directory may be given again), nothing is
// written below a link or a name that is not a directory, and a link whose
// text climbs with ".." is followed through the links restored before it and
// must stay inside the restored directory. The names on the way to each
// ".." of such a walk are held to be directories from then on, so that no
// later entry can turn one into a link and move where the earlier link points.
class ArchiveTree {
 public:
  // Records `path` (an entry's path as checkArchivedEntry cleaned it; "" is
  // the restored directory itself) of `entry`'s kind, or refuses it with
  // "备份中的条目不安全，拒绝恢复: %s (...)".
  Status add(const std::string& path, const ArchivedEntry& entry);
  // Room for about `names` names (an index's entry count), made at once.
  void reserve(size_t names) { names_.reserve(names); }

 private:
  struct Node {
    ArchivedEntry::Kind kind = ArchivedEntry::Kind::Directory;
    std::string linkText;  // links only
  };
  enum class Walk { Inside, Outside, TooDeep, TooLong };
  // A directory reached by a walk: its path and where each element ends.
  struct Place {
    std::string path;
    std::vector<size_t> ends;
    void push(std::string_view part);
    void pop();
  };
  struct Budget {
    int links = 0;
    int steps = 0;
  };

  // Follows `text` from the directory `at` to where it leads.
  Walk follow(Place& at, std::string_view text, bool whole, Budget& budget);

  absl::flat_hash_map<std::string, Node> names_;
};

}  // namespace ostrel
