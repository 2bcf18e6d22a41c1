#include "restore/disk_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <utility>

#include "absl/strings/str_format.h"

namespace ostrel {

Result<std::unique_ptr<DiskWriter>> DiskWriter::create(std::string root) {
  std::unique_ptr<DiskWriter> w(new DiskWriter(std::move(root)));
  w->disk_ = archive_write_disk_new();
  if (w->disk_ == nullptr) return std::unexpected(Error("写入恢复的文件失败: 无法创建写入器"));
  // No ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS: every name is written below
  // the absolute root, after TarStream refused absolute names and "..".
  // ARCHIVE_EXTRACT_SPARSE: runs of zeros (how the archive holds a sparse
  // file's holes) become holes again instead of allocated blocks.
  const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                    ARCHIVE_EXTRACT_SPARSE;
  if (archive_write_disk_set_options(w->disk_, flags) != ARCHIVE_OK) {
    return std::unexpected(w->writeError("设置写入选项失败", w->root_));
  }
  return w;
}

DiskWriter::~DiskWriter() {
  if (disk_ != nullptr) archive_write_free(disk_);
}

// libarchive's text alone can be as bare as "Write failed": the system's
// reason ("No space left on device") comes with it.
Error DiskWriter::writeError(const char* what, const std::string& path) {
  const char* text = archive_error_string(disk_);
  std::string why = text != nullptr ? text : "未知错误";
  const int err = archive_errno(disk_);
  if (err > 0) {
    const std::string reason = systemError("", err).message();
    if (why.find(reason) == std::string::npos) why += ": " + reason;
  }
  return Error(absl::StrFormat("写入恢复的文件失败: %s: %s: %s", what, path, why));
}

Status DiskWriter::write(TarStream& tar, const TarEntry& entry) {
  if (entry.path.empty()) return ok();  // the restored directory itself
  archive_entry_copy_pathname(entry.entry, (root_ + "/" + entry.path).c_str());
  if (archive_write_header(disk_, entry.entry) != ARCHIVE_OK) {
    return std::unexpected(writeError("创建", entry.path));
  }
  OSTREL_TRY(tar.readData([&](std::span<const char> block, int64_t offset) -> Status {
    if (archive_write_data_block(disk_, block.data(), block.size(), offset) != ARCHIVE_OK) {
      return std::unexpected(writeError("写入", entry.path));
    }
    return ok();
  }));
  if (archive_write_finish_entry(disk_) != ARCHIVE_OK) {
    return std::unexpected(writeError("完成", entry.path));
  }
  return ok();
}

Status DiskWriter::writeDirectory(archive_entry* dir, const std::string& path) {
  archive_entry_copy_pathname(dir, (root_ + "/" + path).c_str());
  if (archive_write_header(disk_, dir) != ARCHIVE_OK) {
    return std::unexpected(writeError("创建", path));
  }
  if (archive_write_finish_entry(disk_) != ARCHIVE_OK) {
    return std::unexpected(writeError("完成", path));
  }
  return ok();
}

Status DiskWriter::finish() {
  if (archive_write_close(disk_) != ARCHIVE_OK) {
    return std::unexpected(writeError("设置目录属性", "."));
  }
  return ok();
}

}  // namespace ostrel
