// The strict size pass: one walk in order, or the same listing and metadata
// reads spread over threads by directory, with the result the walk in order
// would give.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "engine/archive.h"
#include "engine/walk.h"
#include "util/thread_group.h"

namespace ostrel {
namespace {

// Regular files whose metadata one task reads.
constexpr size_t kFilesPerTask = 128;

constexpr int64_t kTarBlock = 512;

// The blocks of a tar stream an entry takes: its header, and a regular
// file's content padded to whole blocks (pax records left out).
int64_t tarEntryBytes(bool regular, int64_t size) {
  return kTarBlock + (regular ? (size + kTarBlock - 1) / kTarBlock * kTarBlock : 0);
}

SourceSize& operator+=(SourceSize& a, const SourceSize& b) {
  a.contentBytes += b.contentBytes;
  a.tarBytes += b.tarBytes;
  return a;
}

// The end-of-archive marker: two zero blocks.
SourceSize withEndMarker(SourceSize s) {
  s.tarBytes += 2 * kTarBlock;
  return s;
}

Result<SourceSize> sizeInOrder(const std::string& dir, const PassOverFn& passOver,
                               const CancelToken& cancel) {
  SourceSize total;
  std::optional<Error> failure;
  bool root = true;
  walkTree(
      dir,
      [&](const std::string& path, const DirEntry* d, const Error* err) {
        if (cancel.cancelled()) {
          failure = cancelledError();
          return false;
        }
        if (err != nullptr) {
          failure = *err;
          return false;
        }
        // A source that is a file (not a directory, nor a link, which is never
        // followed) would give an archive without it: refuse it rather than
        // report an empty backup as done, as opening it as a directory would.
        if (std::exchange(root, false) && !d->isDir() && !d->isSymlink()) {
          failure = systemError("open " + dir, ENOTDIR);
          return false;
        }
        if (d->isRegular()) {
          auto st = d->info();
          if (!st) {
            failure = st.error();
            return false;
          }
          total += SourceSize{st->st_size, tarEntryBytes(true, st->st_size)};
        } else if (path != dir) {
          total.tarBytes += tarEntryBytes(false, 0);
        }
        return true;
      },
      passOver);
  if (failure) return std::unexpected(*failure);
  return withEndMarker(total);
}

// An error with the position of its entry in its directory's listing.
struct PlacedError {
  size_t index;
  Error error;
};

void keepFirst(std::optional<PlacedError>& first, PlacedError candidate) {
  if (!first || candidate.index < first->index) first = std::move(candidate);
}

// One listed directory and what its tasks found. Written only by the tasks
// of this directory, each into its own part, and read once every task has
// ended.
struct DirNode {
  std::optional<Error> listError;
  int64_t otherEntries = 0;                                          // listed, not regular files
  std::vector<SourceSize> chunkBytes;                                // one per file task
  std::vector<std::optional<PlacedError>> chunkErrors;               // one per file task
  std::vector<std::pair<size_t, std::unique_ptr<DirNode>>> subdirs;  // by index
};

// A directory to list, or (with files) the files of one chunk of it.
struct Task {
  DirNode* node;
  DirEntry dir;
  size_t chunk = 0;
  std::vector<std::pair<size_t, DirEntry>> files;
};

class ParallelSizePass {
 public:
  ParallelSizePass(int threads, const std::string& dir, const PassOverFn& passOver,
                   const CancelToken& cancel)
      : threads_(threads),
        lister_(passOver ? DirLister(dir, passOver) : DirLister()),
        cancel_(cancel) {}

  Result<SourceSize> run(const std::string& dir) {
    auto root = rootEntry(dir);
    if (!root) return std::unexpected(root.error());
    if (!root->isDir() && !root->isSymlink()) {
      return std::unexpected(systemError("open " + dir, ENOTDIR));
    }
    if (!root->isDir()) return withEndMarker({});  // a link as the source is not followed
    DirNode top;
    tasks_.push_back(Task{&top, *std::move(root), 0, {}});
    pending_ = 1;
    {
      // With fewer threads than asked (the system refused some), those
      // started share the work; with none, this thread does it.
      ThreadGroup workers;
      for (int i = 0; i < threads_; ++i) {
        if (workers.start([this] { work(); })) break;
      }
      if (workers.size() == 0) work();
    }
    if (cancel_.cancelled()) return std::unexpected(cancelledError());
    auto total = resolve(top);
    if (!total) return std::unexpected(total.error());
    return withEndMarker(*total);
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !tasks_.empty() || pending_ == 0; });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      // Once cancelled the queue is only emptied.
      std::vector<Task> more;
      if (!cancel_.cancelled()) more = runTask(task);
      lock.lock();
      pending_ += more.size();
      --pending_;
      for (auto& t : more) tasks_.push_back(std::move(t));
      if (pending_ == 0 || !more.empty()) cv_.notify_all();
    }
  }

  std::vector<Task> runTask(Task& task) {
    if (!task.files.empty()) {
      statFiles(task);
      return {};
    }
    return listDir(task.node, task.dir);
  }

  // The files of one task share their directory: each is looked up in it
  // by name, which spares the walk down the whole path for every file. The
  // listing holds the directory open for its entries, or this task opens it
  // again.
  void statFiles(Task& task) {
    SourceSize bytes;
    std::optional<PlacedError> first;
    std::optional<Fd> dirFd;
    if (!task.files.front().second.listedInHeldDirectory()) {
      if (auto opened = openFile(task.dir.path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
        dirFd = std::move(*opened);
      }
    }
    for (auto& [index, entry] : task.files) {
      struct stat st;
      if (!dirFd) {
        auto info = entry.info();
        if (!info) {
          first = PlacedError{index, info.error()};
          break;  // the files after it come later in walk order
        }
        st = *info;
      } else if (::fstatat(dirFd->get(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        first = PlacedError{index, sourceError("lstat", entry.path())};
        break;
      }
      bytes += SourceSize{st.st_size, tarEntryBytes(true, st.st_size)};
    }
    task.node->chunkBytes[task.chunk] = bytes;
    task.node->chunkErrors[task.chunk] = std::move(first);
  }

  // Lists a directory and makes the tasks for its contents: its regular
  // files in groups, and each subdirectory. The node is complete before
  // any of them runs.
  std::vector<Task> listDir(DirNode* node, const DirEntry& dir) {
    auto listed = lister_.list(dir);
    if (!listed) {
      node->listError = listed.error();
      return {};
    }
    std::vector<Task> tasks;
    std::vector<Task> dirs;
    for (size_t i = 0; i < listed->size(); ++i) {
      DirEntry& e = (*listed)[i];
      if (e.isRegular()) {
        if (tasks.empty() || tasks.back().files.size() == kFilesPerTask) {
          tasks.push_back(Task{node, dir, tasks.size(), {}});
        }
        tasks.back().files.emplace_back(i, std::move(e));
        continue;
      }
      ++node->otherEntries;
      if (e.isDir()) {
        auto sub = std::make_unique<DirNode>();
        dirs.push_back(Task{sub.get(), e, 0, {}});
        node->subdirs.emplace_back(i, std::move(sub));
      }
    }
    node->chunkBytes.assign(tasks.size(), SourceSize{});
    node->chunkErrors.resize(tasks.size());
    // Taken from the back: the files of this directory first, then its
    // subdirectories, which keeps the queue short.
    for (auto& d : dirs) tasks.push_back(std::move(d));
    std::reverse(tasks.begin(), tasks.end());
    return tasks;
  }

  // The total, or the error the walk in order meets first: a directory's
  // listing error comes right after the directory, before its contents;
  // then its entries in order.
  static Result<SourceSize> resolve(const DirNode& node) {
    if (node.listError) return std::unexpected(*node.listError);
    SourceSize total{0, node.otherEntries * tarEntryBytes(false, 0)};
    std::optional<PlacedError> first;
    for (size_t c = 0; c < node.chunkBytes.size(); ++c) {
      total += node.chunkBytes[c];
      if (node.chunkErrors[c]) keepFirst(first, *node.chunkErrors[c]);
    }
    for (const auto& [index, sub] : node.subdirs) {
      if (first && first->index < index) break;
      auto subTotal = resolve(*sub);
      if (!subTotal) return subTotal;
      total += *subTotal;
    }
    if (first) return std::unexpected(first->error);
    return total;
  }

  const int threads_;
  const DirLister lister_;
  const CancelToken& cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
  size_t pending_ = 0;  // tasks queued or running
};

// The walk's predicate for `excludes`; none when there is nothing to exclude.
PassOverFn excludedBy(const ExcludeRules& excludes) {
  if (excludes.empty()) return nullptr;
  return [&excludes](std::string_view rel, const DirEntry& d) {
    return excludes.excluded(rel, d.isDir());
  };
}

}  // namespace

Result<int64_t> calculateDirSize(const std::string& dir, int threads) {
  return calculateDirSize(dir, ExcludeRules(), threads);
}

Result<int64_t> calculateDirSize(const std::string& dir, const ExcludeRules& excludes, int threads,
                                 const CancelToken& cancel) {
  auto measured = measureSourceTree(dir, excludes, threads, cancel);
  if (!measured) return std::unexpected(measured.error());
  return measured->contentBytes;
}

Result<SourceSize> measureSourceTree(const std::string& dir, const ExcludeRules& excludes,
                                     int threads, const CancelToken& cancel) {
  const PassOverFn passOver = excludedBy(excludes);
  if (threads <= 1) return sizeInOrder(dir, passOver, cancel);
  return ParallelSizePass(threads, dir, passOver, cancel).run(dir);
}

}  // namespace ostrel
