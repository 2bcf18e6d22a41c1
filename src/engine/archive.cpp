#include "engine/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/strings/str_format.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/age_stream.h"
#include "engine/archive_text.h"
#include "engine/compression_plan.h"
#include "engine/seekable_stream.h"
#include "engine/tar_entry.h"
#include "engine/tar_writer.h"
#include "engine/walk.h"
#include "engine/zstd_stream.h"
#include "util/environment.h"

namespace ostrel {
namespace {

// The archive file from its creation on: removed again unless the archive
// was finished, so that no partial archive is left behind.
class PartialArchive {
 public:
  PartialArchive(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~PartialArchive() {
    if (kept_) return;
    fd_.reset();
    ::unlink(path_.c_str());
  }
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;

  int fd() const { return fd_.get(); }
  Status close() { return fd_.close(); }
  void keep() { kept_ = true; }

 private:
  Fd fd_;
  std::string path_;
  bool kept_ = false;
};

// Passes a stream on to `inner`, counting its bytes.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  Status write(std::span<const char> data) override {
    OSTREL_TRY(inner_.write(data));
    bytes_ += static_cast<int64_t>(data.size());
    return ok();
  }
  Status close() override { return inner_.close(); }
  int64_t bytes() const { return bytes_; }

 private:
  ByteSink& inner_;
  int64_t bytes_ = 0;
};

// The absolute paths the archive pass has handed on, kept as 128-bit digests
// of two unrelated hash functions: a tree of millions of entries then costs
// tens of megabytes here rather than hundreds for the paths themselves.
class VisitedPaths {
 public:
  void insert(std::string_view path) { digests_.insert(digest(path)); }
  bool contains(std::string_view path) const { return digests_.contains(digest(path)); }

 private:
  struct Digest {
    uint64_t a;
    uint64_t b;
    bool operator==(const Digest&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const Digest& d) {
      return H::combine(std::move(h), d.a, d.b);
    }
  };
  static Digest digest(std::string_view path) {
    return {absl::HashOf(path), std::hash<std::string_view>{}(path)};
  }

  absl::flat_hash_set<Digest> digests_;
};

// The lenient pass: every entry that cannot be archived is logged, counted
// as skipped and passed over; the walk always runs to its end.
class ArchivePass {
 public:
  ArchivePass(TarWriter& tw, const TarOutput& out, std::string root, const ExcludeRules& excludes,
              const CancelToken& cancel)
      : tw_(tw), out_(out), root_(std::move(root)), excludes_(excludes), cancel_(cancel) {}

  void run(const ReadAheadLimits& readAhead) {
    PassOverFn passOver;
    if (!excludes_.empty()) {
      passOver = [this](std::string_view rel, const DirEntry& d) {
        if (!excludes_.excluded(rel, d.isDir())) return false;
        ++excluded_;
        return true;
      };
    }
    if (readAhead.readers <= 1) {
      walkTree(
          root_,
          [this](const std::string& p, const DirEntry* d, const Error* err) {
            return step(p, d, err, nullptr);
          },
          passOver);
      return;
    }
    walkTreeReadingAhead(
        root_, readAhead,
        [this](const std::string& p, const DirEntry* d, const Error* err,
               const FileContent* content) { return step(p, d, err, content); },
        passOver);
  }

  // The walk stopped early: the token was cancelled.
  bool cancelled() const { return cancelled_; }
  int64_t processed() const { return processed_; }
  int64_t skipped() const { return skipped_; }
  int64_t excluded() const { return excluded_.load(); }
  // The failure to write the archive that ended the pass early.
  const std::optional<Error>& outputFailure() const { return outputFailure_; }
  // Moves the unreadable and the incomplete entries into `result`.
  void takeUnreadable(CompressResult& result) {
    result.unreadableCount = unreadableCount_;
    result.unreadable = std::move(unreadable_);
    result.firstNotPermitted = std::move(firstNotPermitted_);
    result.incompleteCount = incompleteCount_;
    result.grownCount = grownCount_;
    result.incomplete = std::move(incomplete_);
  }

 private:
  void skip(const std::string& warning) {
    printLog("warn", warning);
    ++skipped_;
  }

  // Skips `p` for `error`, noting it when it could not be read. Entries come
  // here in walk order, whoever read them, so the list is the same every run.
  void skip(const std::string& warning, const std::string& p, const Error& error) {
    skip(warning);
    if (!error.is(ErrorKind::Unreadable)) return;
    ++unreadableCount_;
    if (unreadable_.size() < kListedUnreadable) unreadable_.push_back({p, error.message()});
    if (!firstNotPermitted_ && error.systemErrno() == EPERM) firstNotPermitted_ = error;
  }

  // A file stored with other content than it had: in the archive, so
  // processed, and named.
  void noteIncomplete(const std::string& p, const ContentShortfall& s) {
    if (s.grew) {
      printLog("warn", absl::StrFormat("文件内容不完整: %s (文件在备份时变大，只存了前 %s)", p,
                                       formatSize(s.recordedBytes)));
      ++grownCount_;
    } else {
      printLog("warn", absl::StrFormat("文件内容不完整，已用零字节补齐: %s (已读 %d / %d 字节: %s)",
                                       p, s.readBytes, s.recordedBytes, s.cause));
    }
    ++incompleteCount_;
    if (incomplete_.size() < kListedUnreadable) {
      incomplete_.push_back({p, s.recordedBytes, s.readBytes, s.grew, s.cause});
    }
    ++processed_;
  }

  // `content`: a regular file's content when it was read ahead. False ends
  // the walk: the archive can no longer be written, or the token is
  // cancelled.
  bool step(const std::string& p, const DirEntry* d, const Error* err, const FileContent* content) {
    if (cancel_.cancelled()) {
      cancelled_ = true;
      return false;
    }
    stepOnce(p, d, err, content);
    return !outputFailure_ && !cancelled_;
  }

  void stepOnce(const std::string& p, const DirEntry* d, const Error* err,
                const FileContent* content) {
    if (err != nullptr) {
      skip(absl::StrFormat("跳过文件访问错误: %s (错误: %s)", p, err->message()), p, *err);
      return;
    }
    if (d->isSymlink()) {
      auto text = readLinkText(p);
      if (!text) {
        skip(absl::StrFormat("跳过无法读取的符号链接: %s (错误: %s)", p, text.error().message()),
             p, text.error());
        return;
      }
      auto target = absolutePath(joinPath(parentDir(p), *text));
      if (!target) {
        skip(absl::StrFormat("跳过路径解析失败的符号链接: %s → %s", p, *text));
        return;
      }
      // An entry already handed on comes earlier in walk order: an
      // ancestor, the source itself, or an earlier sibling.
      if (visited_.contains(*target)) {
        skip(absl::StrFormat("检测到循环符号链接，跳过: %s → %s", p, *text));
        return;
      }
    }
    // Below an absolute source the walk's paths are absolute and clean
    // already.
    if (p.starts_with('/') && isCleanPath(p)) {
      visited_.insert(p);
    } else if (auto abs = absolutePath(p)) {
      visited_.insert(*abs);
    } else {
      skip(absl::StrFormat("跳过路径解析失败的文件: %s", p));
      return;
    }
    std::optional<ContentShortfall> shortfall;
    if (auto added = addTarEntry(tw_, root_, p, *d, content, &shortfall, cancel_); !added) {
      if (added.error().is(ErrorKind::Cancelled)) {
        cancelled_ = true;
        return;
      }
      // Every later entry would fail the same way, and the archive is lost.
      if (out_.failure()) {
        outputFailure_ = *out_.failure();
        return;
      }
      if (shortfall) {
        noteIncomplete(p, *shortfall);
        return;
      }
      skip(absl::StrFormat("跳过文件处理错误: %s (错误: %s)", p, added.error().message()), p,
           added.error());
      return;
    }
    ++processed_;
  }

  TarWriter& tw_;
  const TarOutput& out_;
  std::string root_;
  const ExcludeRules& excludes_;
  const CancelToken& cancel_;
  bool cancelled_ = false;
  VisitedPaths visited_;
  int64_t processed_ = 0;
  int64_t skipped_ = 0;
  int64_t unreadableCount_ = 0;
  std::vector<UnreadableEntry> unreadable_;
  std::optional<Error> firstNotPermitted_;
  int64_t incompleteCount_ = 0;
  int64_t grownCount_ = 0;
  std::vector<IncompleteEntry> incomplete_;
  std::optional<Error> outputFailure_;
  // Counted by the walk, which may run on a thread of its own.
  std::atomic<int64_t> excluded_{0};
};

// The workers and job size `tuning` asks for, this machine's plan where it
// leaves them open.
CompressionPlan compressionPlan(const ArchiveTuning& tuning) {
  CompressionPlan plan;
  if (tuning.zstdWorkers > 0) {
    plan.workers = tuning.zstdWorkers;
    plan.jobBytes = kArchiveZstdJobSize;
  } else if (tuning.seekable) {
    plan = planSeekableCompression(thisMachine(), 0);
  } else {
    plan = planCompression(thisMachine(), 0);
  }
  if (tuning.zstdJobBytes > 0) plan.jobBytes = tuning.zstdJobBytes;
  return plan;
}

// The compressor of the archive: one frame, or the seekable frames, into
// `sink` or, when it is null, into the file `fd`.
Result<std::unique_ptr<TarOutput>> createCompressor(const ArchiveTuning& tuning,
                                                   const CompressionPlan& plan, ByteSink* sink,
                                                   int fd, const std::string& name) {
  if (tuning.seekable) {
    // Tests make frames small, to see many of them from a small source.
    const int64_t target =
        positiveEnvironmentNumber("OSTREL_TEST_FRAME_TARGET").value_or(kSeekableFrameTarget);
    if (sink != nullptr) return SeekableZstdStream::create(*sink, name, plan.workers, target);
    return SeekableZstdStream::create(fd, name, plan.workers, target);
  }
  if (sink != nullptr) {
    return ZstdStream::create(*sink, name, kArchiveZstdLevel, plan.workers, plan.jobBytes);
  }
  return ZstdStream::create(fd, name, kArchiveZstdLevel, plan.workers, plan.jobBytes);
}

}  // namespace

namespace {

Result<CompressResult> writeArchive(const std::string& srcDir, const ArchiveTuning& tuning,
                                    const ChooseArchiveTarget& choose,
                                    const ExcludeRules& excludes,
                                    std::span<const AgeRecipient> recipients,
                                    const CancelToken& cancel,
                                    ArchiveListener* listener) {
  printLog("backup", "开始计算源目录大小: " + srcDir);
  auto measured = measureSourceTree(srcDir, excludes, tuning.sizeThreads, cancel);
  if (!measured && measured.error().is(ErrorKind::Cancelled)) {
    return std::unexpected(measured.error());
  }
  if (!measured) return std::unexpected(Error::wrap("计算源目录大小失败: %w", measured.error()));
  const int64_t total = measured->contentBytes;
  if (total == 0) {
    return std::unexpected(
        Error(absl::StrFormat("源目录 %s 为空，跳过备份", srcDir), ErrorKind::EmptySource));
  }
  CompressResult result;
  result.originalSize = total;
  printLog("backup", absl::StrFormat("源目录大小: %s (%d bytes)", formatSize(total), total));
  const ArchiveTarget target = OSTREL_TRY(choose(total));
  const bool toFile = target.sink == nullptr;
  const std::string& dstFile = target.file;
  // A streamed archive's progress is the upload's own.
  if (!toFile) listener = nullptr;
  OSTREL_TRY(cancel.check());

  std::optional<PartialArchive> file;
  if (toFile) {
    auto created = openFile(dstFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!created) return std::unexpected(Error::wrap("创建压缩目标文件失败: %w", created.error()));
    file.emplace(std::move(*created), dstFile);
    // Only the owner may read the archive: an existing file kept its mode.
    if (::fchmod(file->fd(), 0600) != 0) {
      return std::unexpected(
          Error::wrap("创建压缩目标文件失败: %w", systemError("chmod " + dstFile)));
    }
  }

  CompressionPlan plan = target.compression ? *target.compression : compressionPlan(tuning);
  // One frame's workers: no more than its tar stream can feed.
  if (!tuning.seekable && !tuning.exactWorkers) plan = fitToStream(plan, measured->tarBytes);
  result.zstdWorkers = plan.workers;
  result.zstdJobBytes = plan.jobBytes;
  // Encrypted: zstd → age → the file or the sink; the zstd stream closes
  // the encryptor.
  std::optional<FdSink> fileSink;
  std::optional<CountingSink> counted;
  if (toFile) {
    fileSink.emplace(file->fd(), dstFile);
  } else {
    counted.emplace(*target.sink);
  }
  ByteSink& out = toFile ? static_cast<ByteSink&>(*fileSink) : *counted;
  const std::string& outName = toFile ? dstFile : target.name;
  std::unique_ptr<AgeEncryptor> encryptor;
  if (!recipients.empty()) {
    auto made = AgeEncryptor::create(recipients, out);
    if (!made) return std::unexpected(Error::wrap("创建 age 加密器失败: %w", made.error()));
    encryptor = std::move(*made);
    printLog("backup", absl::StrFormat("备份将以 age 加密 (%d 个公钥)", recipients.size()));
  }
  ByteSink* compressedSink = encryptor ? encryptor.get() : toFile ? nullptr : &out;
  auto zstd = createCompressor(tuning, plan, compressedSink, toFile ? file->fd() : -1,
                               compressedSink != nullptr ? outName : dstFile);
  if (!zstd) return std::unexpected(Error::wrap("创建 zstd 压缩器失败: %w", zstd.error()));
  (*zstd)->countInputInto(target.tarBytes);
  auto tw = TarWriter::create(**zstd);
  if (!tw) return std::unexpected(Error::wrap("创建 tar 写入器失败: %w", tw.error()));

  printLog("backup", absl::StrFormat("开始压缩打包 (zstd) %s → %s", srcDir,
                                     toFile ? dstFile : target.name));
  if (listener != nullptr) listener->passStarted(total);
  if (listener != nullptr || target.contentBytes != nullptr) {
    (*tw)->setContentCounter([listener, content = target.contentBytes](int64_t n) {
      if (listener != nullptr) listener->contentStored(n);
      if (content != nullptr) content->fetch_add(n, std::memory_order_relaxed);
    });
  }
  ArchivePass pass(**tw, **zstd, srcDir, excludes, cancel);
  pass.run(tuning.readAhead);
  // A cancelled archive is not finished: the partial file goes.
  if (pass.cancelled()) return std::unexpected(cancelledError());
  if (pass.outputFailure()) {
    return std::unexpected(Error::wrap("写入压缩文件失败: %w", *pass.outputFailure()));
  }
  // Only a pass that ran to its end has a last line.
  if (listener != nullptr) listener->passEnded();
  pass.takeUnreadable(result);
  printLog("backup", absl::StrFormat("文件处理统计: 成功 %d 个，跳过 %d 个", pass.processed(),
                                     pass.skipped()));
  if (pass.excluded() > 0) {
    printLog("backup", absl::StrFormat("已排除 %d 个条目", pass.excluded()));
  }
  if (pass.skipped() > 0) {
    printLog("warn", absl::StrFormat("备份过程中跳过了 %d 个有问题的文件，请检查上述警告信息",
                                     pass.skipped()));
  }

  if (auto closed = (*tw)->close(); !closed) {
    (void)(*zstd)->close();
    return std::unexpected(Error::wrap("关闭 tar 写入器失败: %w", closed.error()));
  }
  if (auto closed = (*zstd)->close(); !closed) {
    return std::unexpected(Error::wrap("关闭 zstd 压缩器失败: %w", closed.error()));
  }
  if (toFile) {
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) {
      return std::unexpected(
          Error::wrap("获取压缩文件大小失败: %w", systemError("stat " + dstFile)));
    }
    result.compressedSize = st.st_size;
    // A failed close can mean lost writes on some file systems: the archive
    // is then not trusted.
    if (auto closed = file->close(); !closed) {
      return std::unexpected(Error::wrap("关闭压缩文件失败: %w", closed.error()));
    }
    file->keep();
  } else {
    result.compressedSize = counted->bytes();
  }

  printLog("backup", "压缩完成");
  printLog("backup", "原始大小: " + formatSize(result.originalSize));
  printLog("backup", "压缩后大小: " + formatSize(result.compressedSize));
  printLog("backup", compressionRatioText(result.originalSize, result.compressedSize));
  return result;
}

// The target of the file forms: `dstFile`, once `beforeWrite` agrees.
ChooseArchiveTarget fileTarget(const std::string& dstFile, const BeforeArchiveWrite& beforeWrite) {
  return [&dstFile, &beforeWrite](int64_t sourceBytes) -> Result<ArchiveTarget> {
    if (beforeWrite) OSTREL_TRY(beforeWrite(sourceBytes));
    ArchiveTarget target;
    target.file = dstFile;
    return target;
  };
}

}  // namespace

Result<CompressResult> compressData(const std::string& srcDir, const std::string& dstFile,
                                    const BeforeArchiveWrite& beforeWrite,
                                    const ExcludeRules& excludes,
                                    std::span<const AgeRecipient> recipients,
                                    const CancelToken& cancel, const ArchiveTuning& tuning,
                                    ArchiveListener* listener) {
  return writeArchive(srcDir, tuning, fileTarget(dstFile, beforeWrite), excludes, recipients,
                      cancel, listener);
}

Result<CompressResult> compressData(const std::string& srcDir, const ChooseArchiveTarget& choose,
                                    const ExcludeRules& excludes,
                                    std::span<const AgeRecipient> recipients,
                                    const CancelToken& cancel, const ArchiveTuning& tuning,
                                    ArchiveListener* listener) {
  return writeArchive(srcDir, tuning, choose, excludes, recipients, cancel, listener);
}

Result<CompressResult> compressData(const std::string& srcDir, const std::string& dstFile,
                                    const ArchiveTuning& tuning,
                                    std::span<const AgeRecipient> recipients) {
  return writeArchive(srcDir, tuning, fileTarget(dstFile, nullptr), ExcludeRules(), recipients,
                      CancelToken(), nullptr);
}

}  // namespace ostrel
