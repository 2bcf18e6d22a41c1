/*
 * Decides for each archive entry whether it goes to disk, and makes skipped directories late, when
 * something below them is chosen. Directories passed over wait in passed_ until writeAbove needs
 * them; made_ remembers those written or already dealt with, so that writeAbove does not make them
 * again.
 */
#include "restore/selected_writer.h"

#include <archive_entry.h>

#include <memory>

namespace ostrel {

Result<bool> SelectedWriter::write(TarStream& tar, const TarEntry& entry) {
  if (entry.path.empty()) return false;  // the restored directory itself
  const bool isDir = entry.kind == ArchivedEntry::Kind::Directory;
  if (!selection_.selects(entry.path, isDir)) {
    if (isDir && !made_.contains(entry.path)) {
      PassedDirectory d;
      d.mode = archive_entry_perm(entry.entry);
      d.hasTime = archive_entry_mtime_is_set(entry.entry) != 0;
      d.mtime = archive_entry_mtime(entry.entry);
      d.mtimeNsec = archive_entry_mtime_nsec(entry.entry);
      passed_.insert_or_assign(entry.path, d);
    }
    return false;
  }
  // The directories above go first; otherwise libarchive would make them itself, without the mode
  // and time the archive gave them.
  OSTREL_TRY(writeAbove(entry.path));
  OSTREL_TRY(disk_.write(tar, entry));
  if (isDir) made_.insert(entry.path);
  return true;
}

void SelectedWriter::pass(const std::string& path, const PassedDirectory& dir) {
  if (!made_.contains(path)) passed_.insert_or_assign(path, dir);
}

// For "a/b/c" the loop visits "a" and then "a/b", so a parent is made before its child and the
// entry itself is left to the caller.
Status SelectedWriter::writeAbove(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (!made_.insert(dir).second) continue;
    auto it = passed_.find(dir);
    // Not in the archive: libarchive makes it as a plain directory.
    if (it == passed_.end()) continue;
    const PassedDirectory& d = it->second;
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    if (!e) return std::unexpected(Error("写入恢复的文件失败: 内存不足"));
    archive_entry_set_filetype(e.get(), AE_IFDIR);
    archive_entry_set_perm(e.get(), d.mode);
    if (d.hasTime) archive_entry_set_mtime(e.get(), d.mtime, d.mtimeNsec);
    OSTREL_TRY(disk_.writeDirectory(e.get(), dir));
    passed_.erase(it);
  }
  return ok();
}

}  // namespace ostrel
