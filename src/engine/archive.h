#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "crypto/age_keys.h"
#include "crypto/byte_sink.h"
#include "engine/compression_plan.h"
#include "engine/exclude.h"
#include "engine/read_ahead.h"

namespace ostrel {

// An entry the archive pass skipped because it could not be read: its path
// as walked and the text of the error.
struct UnreadableEntry {
  std::string path;
  std::string error;
  bool operator==(const UnreadableEntry&) const = default;
};

// How many unreadable entries a result names.
inline constexpr size_t kListedUnreadable = 20;

// A regular file the archive holds with other content than the file had: a
// read failed or the file shrank partway, and the rest of its recorded size
// is zero bytes; or it grew, and only its recorded size was stored.
struct IncompleteEntry {
  std::string path;           // as walked
  int64_t recordedBytes = 0;  // the size in its header
  int64_t readBytes = 0;      // the bytes of the file it holds
  bool grew = false;
  std::string cause;  // the failed read's error, or what happened to the file
  bool operator==(const IncompleteEntry&) const = default;
};

struct CompressResult {
  int64_t originalSize = 0;    // bytes of regular-file content found by the size pass
  int64_t compressedSize = 0;  // bytes of the finished archive file
  // Entries skipped because they could not be read (errors of kind
  // ErrorKind::Unreadable), apart from those the archiver leaves out by its
  // own rules; they are among the skipped entries of the counts line.
  int64_t unreadableCount = 0;
  std::vector<UnreadableEntry> unreadable;  // the first kListedUnreadable, in walk order
  // The error of the first of them that the system refused with EPERM
  // ("Operation not permitted": on macOS, a privacy setting).
  std::optional<Error> firstNotPermitted;
  // Files stored incomplete (they are in the archive, counted as processed):
  // how many, how many of them grew, and the first kListedUnreadable.
  int64_t incompleteCount = 0;
  int64_t grownCount = 0;
  std::vector<IncompleteEntry> incomplete;
  // How it was compressed: the plan's workers fitted to the stream.
  int zstdWorkers = 0;
  int64_t zstdJobBytes = 0;
};

// Threads of the size pass: the listing of directories and the reading of
// metadata are waits on the disk, which answers many at once.
inline constexpr int kSizePassThreads = 8;

// Adds up the sizes of the regular files under `dir` (links never followed).
// Strict: any walk or metadata error ends it, and the error is the first the
// walk in order meets, however many `threads` share the work (1: one walk in
// order). Logs nothing.
Result<int64_t> calculateDirSize(const std::string& dir, int threads = kSizePassThreads);

// The same, passing over what `excludes` excludes (an excluded directory is
// not entered). `cancel` ends it early with an error of kind Cancelled.
Result<int64_t> calculateDirSize(const std::string& dir, const ExcludeRules& excludes,
                                 int threads = kSizePassThreads, const CancelToken& cancel = {});

// What the size pass finds under a source: the content of its regular files,
// and the bytes of the tar stream that holds it (a header block for every
// entry below the source, each file's content padded to whole blocks, the
// end marker; pax records, which only long or unusual values need, left out,
// so a lower bound).
struct SourceSize {
  int64_t contentBytes = 0;
  int64_t tarBytes = 0;
  bool operator==(const SourceSize&) const = default;
};

// calculateDirSize with the tar stream's size beside the content's.
Result<SourceSize> measureSourceTree(const std::string& dir, const ExcludeRules& excludes,
                                     int threads = kSizePassThreads,
                                     const CancelToken& cancel = {});

// Hears how far the archive pass has got, on the archiving thread: once
// before its first entry with the size pass's total, with every piece of
// content stored (a file's bytes, and the zeros that complete one that
// shrank), and once after its last entry, before its counts are logged.
class ArchiveListener {
 public:
  virtual ~ArchiveListener() = default;
  virtual void passStarted(int64_t totalBytes) = 0;
  virtual void contentStored(int64_t bytes) = 0;
  virtual void passEnded() = 0;
};

// Called once the size pass has found `sourceBytes` of content, before the
// archive file is created; an error ends the archiving there.
using BeforeArchiveWrite = std::function<Status(int64_t sourceBytes)>;

// How the work of an archive is shared out, and its layout; the tar stream,
// the log lines and the counts are the same whatever the values, and for one
// layout the archive's content too (tests compare them, the benchmark their
// speed and memory).
struct ArchiveTuning {
  // Compression workers and their job size. 0 workers: this machine's plan
  // (planCompression without a cap); 0 bytes: the plan's job size when the
  // workers are the plan's too, else kArchiveZstdJobSize.
  int zstdWorkers = 0;
  int64_t zstdJobBytes = 0;
  // False: at most zstdWorkers, fewer for a tar stream too small to feed
  // them (fitToStream, once the size pass has measured it). True: exactly
  // that many, to compare worker counts.
  bool exactWorkers = false;
  int sizeThreads = kSizePassThreads;
  ReadAheadLimits readAhead;  // readers 1: the writer reads every file itself
  // The seekable layout (seekable_format.h): the same tar stream as
  // independent frames, one per worker at a time, then its index and seek
  // table; the job size is then not used. The tar stream is the same.
  bool seekable = false;
};

// Packs `srcDir` into a tar stream compressed with Zstandard at `dstFile`
// (mode 0600 whatever the umask: it holds every file of the source).
// An empty source fails with an error of kind ErrorKind::EmptySource and
// creates nothing; any failure after the file was created removes it. A
// failure to write the archive (a full disk) ends the pass at once.
// Entries that `excludes` excludes are left out of the size pass and the
// archive (an excluded directory is not entered), and counted in a line of
// their own. With `recipients` the compressed stream is encrypted as it is
// written, an age file for those keys: no plaintext reaches the disk.
// `cancel` stops the size pass and the archive between entries and between
// the pieces of a large file; the archive is then removed and the error is
// of kind Cancelled. `tuning` shares the work out. A `listener` hears how
// far the archive pass has got.
Result<CompressResult> compressData(const std::string& srcDir, const std::string& dstFile,
                                    const BeforeArchiveWrite& beforeWrite = nullptr,
                                    const ExcludeRules& excludes = {},
                                    std::span<const AgeRecipient> recipients = {},
                                    const CancelToken& cancel = {},
                                    const ArchiveTuning& tuning = {},
                                    ArchiveListener* listener = nullptr);

Result<CompressResult> compressData(const std::string& srcDir, const std::string& dstFile,
                                    const ArchiveTuning& tuning,
                                    std::span<const AgeRecipient> recipients = {});

// Where an archive goes, chosen once the size pass is done: a file (`file`,
// as compressData above writes it), or, when `sink` is set, a byte sink that
// takes the compressed stream as it is produced, nothing of it on disk.
struct ArchiveTarget {
  std::string file;
  ByteSink* sink = nullptr;
  std::string name;  // the sink's destination, as the start line names it
  // When set, counts the uncompressed bytes of the tar stream as they go in
  // (readable from any thread).
  std::atomic<int64_t>* tarBytes = nullptr;
  // When set, counts the source content stored (what a listener hears as
  // contentStored: the files' bytes, without tar headers and padding).
  std::atomic<int64_t>* contentBytes = nullptr;
  // When set, the compression's workers and job size in place of the
  // tuning's: a target that holds memory of its own plans for what is left.
  std::optional<CompressionPlan> compression;
};

// Called once the size pass has found `sourceBytes` of content; an error
// ends the archiving there, with nothing written.
using ChooseArchiveTarget = std::function<Result<ArchiveTarget>(int64_t sourceBytes)>;

// compressData into the target `choose` names. With a sink, the result's
// compressedSize is the bytes handed to it (encrypted, with recipients); a
// failure of the sink ends the pass at once, as a full disk does, and its
// close() is called once the stream has ended; `listener` is not told of a
// streamed archive (its progress is the upload's).
Result<CompressResult> compressData(const std::string& srcDir, const ChooseArchiveTarget& choose,
                                    const ExcludeRules& excludes = {},
                                    std::span<const AgeRecipient> recipients = {},
                                    const CancelToken& cancel = {},
                                    const ArchiveTuning& tuning = {},
                                    ArchiveListener* listener = nullptr);

}  // namespace ostrel
