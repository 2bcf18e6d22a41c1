/*
 * Answers a listing or a partial restore from the index at the end of a backup. Both entry points
 * open the object through openIndexed and hold the index to the entry rules before using it.
 * Listing then works from the records alone; a partial restore turns the chosen records into byte
 * ranges and reads those as a tar stream, checking each entry against the path the index promised.
 * An empty optional sends the caller to stream the whole object, while an error inside the Result
 * is final.
 */
#include "restore/seekable_restore.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/log.h"
#include "restore/archive_tree.h"
#include "restore/entry_rules.h"
#include "restore/frame_feed.h"
#include "restore/object_plaintext.h"
#include "restore/seekable_tail.h"

namespace ostrel {
namespace {

using Kind = ArchivedEntry::Kind;

Kind kindOf(char type) {
  switch (type) {
    case '0':
    case '\0':
    case '7':
    case '1':  // a hard link, which the rules refuse
      return Kind::File;
    case '2':
      return Kind::Symlink;
    case '5':
      return Kind::Directory;
    case '6':
      return Kind::Fifo;
    case '3':
    case '4':
      return Kind::Device;
    default:
      return Kind::Other;
  }
}

// One record of the index, as the restore's rules cleaned its path ("" for
// the restored directory itself).
struct Indexed {
  // Points into ArchiveIndex::entries, so the index must outlive the list and its vector must not
  // change meanwhile.
  const IndexRecord* record = nullptr;
  std::string path;
  Kind kind = Kind::File;
};

// Every record held to the rules a stream of the whole archive holds its
// entries to, but for what the index does not hold: a link's text is the
// stream's to check when the link is chosen (a link not chosen is not
// written).
Result<std::vector<Indexed>> checkedEntries(const ArchiveIndex& index) {
  // One tree takes the entries in index order, and the first refusal ends the check, so callers
  // get the whole list or none of it.
  ArchiveTree tree;
  std::vector<Indexed> out;
  out.reserve(index.entries.size());
  for (const IndexRecord& r : index.entries) {
    ArchivedEntry e;
    e.Path = r.path;
    e.EntryKind = kindOf(r.type);
    e.HardLink = r.type == '1';
    if (e.EntryKind == Kind::Symlink) e.LinkTarget = ".";
    std::string path = OSTREL_TRY(checkArchivedEntry(e));
    OSTREL_TRY(tree.add(path, e));
    out.push_back({&r, std::move(path), e.EntryKind});
  }
  return out;
}

struct Opened {
  std::unique_ptr<ObjectPlaintext> object;
  SeekableLayout layout;
};

// The backup's plaintext and its layout; nothing when it is to be streamed.
Result<std::optional<Opened>> openIndexed(const CosClient& client, const StoredBackup& backup,
                                          const AgeKeys* keys, const CancelToken& cancel) {
  Opened opened;
  opened.object = OSTREL_TRY(ObjectPlaintext::open(client, backup, keys, cancel));
  SeekableTail tail = OSTREL_TRY(readSeekableTail(*opened.object));
  if (tail.damaged) {
    printLog("warn", "备份末尾的索引无法读取，改为读取整个备份: " + tail.damaged->message());
    return std::optional<Opened>();
  }
  if (!tail.layout) return std::optional<Opened>();
  opened.layout = std::move(*tail.layout);
  return std::optional<Opened>(std::move(opened));
}

Error mismatch(const std::string& why) { return Error("备份的索引与 tar 数据不一致: " + why); }

// The chosen entries' tar bytes, as one stream, through `write`.
Result<StreamSummary> readChosen(Opened& opened, const std::vector<ByteRange>& ranges,
                                 const std::vector<std::string>& expected,
                                 const CancelToken& cancel, const TarEntryAction& write) {
  FrameFeed feed(*opened.object, opened.layout, ranges);
  // Failures from here on leave through this helper: the feed is abandoned first, and a cancelled
  // run reports the cancellation rather than whatever read or write error came with it.
  auto failed = [&](Error error) -> Result<StreamSummary> {
    feed.abandon();
    if (cancel.cancelled()) return std::unexpected(cancelledError());
    return std::unexpected(std::move(error));
  };
  auto tar = TarStream::open(feed);
  if (!tar) return failed(tar.error());
  StreamSummary summary;
  size_t seen = 0;
  for (;;) {
    auto entry = (*tar)->next();
    if (!entry) return failed(entry.error());
    if (!*entry) break;
    if (Status going = cancel.check(); !going) return failed(going.error());
    // The size test comes first because expected[seen] would be out of range once all the expected
    // entries have come. With expected {"a", "a/b"}, a second entry "a/c" fails here, and so does
    // a third entry of whatever name.
    if (seen == expected.size() || (*entry)->path != expected[seen]) {
      return failed(mismatch(absl::StrFormat("索引所记位置上的条目是 %s", (*entry)->path)));
    }
    ++seen;
    if (Status done = write(**tar, **entry); !done) return failed(done.error());
    ++summary.Entries;
    summary.ContentBytes += (*entry)->size;
  }
  if (seen != expected.size()) return failed(mismatch("缺少条目 " + expected[seen]));
  if (Status drained = (*tar)->drain(); !drained) return failed(drained.error());
  // Taken after drain(), so that bytes fetched while looking for the end are counted too.
  summary.ObjectBytes = opened.object->downloaded();
  return summary;
}

}  // namespace

std::optional<Result<StreamSummary>> listFromIndex(
    const CosClient& client, const StoredBackup& backup, const AgeKeys* keys,
    const CancelToken& cancel, const std::function<void(const BackupEntry&)>& onEntry) {
  using Answer = Result<StreamSummary>;
  auto opened = openIndexed(client, backup, keys, cancel);
  if (!opened) return Answer(std::unexpected(opened.error()));
  if (!*opened) return std::nullopt;
  // The whole index is checked before the first onEntry call, so a refused entry does not leave
  // the caller with half a listing.
  auto entries = checkedEntries((*opened)->layout.index);
  if (!entries) return Answer(std::unexpected(entries.error()));
  StreamSummary summary;
  for (const Indexed& e : *entries) {
    // The top directory counts here but is not handed on: records "", "a" (a directory) and "a/b"
    // (a file of 5 bytes) give Entries 3, ContentBytes 5 and two calls.
    ++summary.Entries;
    const int64_t size = e.kind == Kind::File ? e.record->size : 0;
    summary.ContentBytes += size;
    if (e.path.empty()) continue;
    BackupEntry listed;
    listed.Kind = e.kind;
    listed.Path = e.path;
    listed.Size = size;
    listed.ModTime = absl::FromUnixSeconds(e.record->mtime);
    onEntry(listed);
  }
  summary.ObjectBytes = (*opened)->object->downloaded();
  return Answer(summary);
}

std::optional<Result<StreamSummary>> restorePartFromIndex(
    const CosClient& client, const StoredBackup& backup, const AgeKeys* keys,
    const CancelToken& cancel, PathSelection& selection, SelectedWriter& selected,
    const TarEntryAction& write) {
  using Answer = Result<StreamSummary>;
  auto opened = openIndexed(client, backup, keys, cancel);
  if (!opened) return Answer(std::unexpected(opened.error()));
  if (!*opened) return std::nullopt;
  const ArchiveIndex& index = (*opened)->layout.index;
  auto entries = checkedEntries(index);
  if (!entries) return Answer(std::unexpected(entries.error()));

  // The chosen entries' tar bytes, entries next to each other as one range.
  std::vector<ByteRange> ranges;
  std::vector<std::string> expected;
  for (size_t i = 0; i < entries->size(); ++i) {
    const Indexed& e = (*entries)[i];
    if (e.path.empty()) continue;
    const bool isDir = e.kind == Kind::Directory;
    if (!selection.selects(e.path, isDir)) {
      // The tar bytes of a directory that is not chosen are not asked for, so its mode and time
      // must come from the index now; the time is in whole seconds, hence 0 nanoseconds.
      if (isDir) selected.pass(e.path, {e.record->mode & 07777, true, e.record->mtime, 0});
      continue;
    }
    const int64_t first = e.record->offset;
    // An entry reaches to the next record's offset, chosen or not, and the last one to endOffset,
    // so its data and padding come along with its header. With offsets 0, 512 and 2048 and
    // endOffset 3072, choosing the last two gives {512, 2048}, which then grows to {512, 3072};
    // choosing the first and last leaves two ranges, {0, 512} and {2048, 3072}.
    const int64_t end = i + 1 < entries->size() ? (*entries)[i + 1].record->offset : index.endOffset;
    if (!ranges.empty() && ranges.back().end == first) {
      ranges.back().end = end;
    } else {
      ranges.push_back({first, end});
    }
    // Kept in the order of the ranges, since readChosen compares the paths one by one as they
    // arrive.
    expected.push_back(e.path);
  }
  if (auto missing = selection.unmatched(); !missing.empty()) {
    return Answer(std::unexpected(
        Error("备份中没有与这些路径匹配的条目: " + absl::StrJoin(missing, ", "))));
  }
  Answer read = readChosen(**opened, ranges, expected, cancel, write);
  if (read) printLog("info", "部分恢复: 已校验所取帧的校验和");
  return read;
}

}  // namespace ostrel
