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

Result<int64_t> sizeInOrder(const std::string& dir, const PassOverFn& passOver,
                            const CancelToken& cancel) {
  int64_t total = 0;
  std::optional<Error> failure;
  bool root = true;
  walkTree(
      dir,
      [&](const std::string&, const DirEntry* d, const Error* err) {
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
          total += st->st_size;
        }
        return true;
      },
      passOver);
  if (failure) return std::unexpected(*failure);
  return total;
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
  std::vector<int64_t> chunkBytes;                                   // one per file task
  std::vector<std::optional<PlacedError>> chunkErrors;               // one per file task
  std::vector<std::pair<size_t, std::unique_ptr<DirNode>>> subdirs;  // by index
};

// A directory to list, or (with files) the files of one chunk of it.
struct Task {
  DirNode* node;
  std::string dirPath;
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

  Result<int64_t> run(const std::string& dir) {
    auto root = rootEntry(dir);
    if (!root) return std::unexpected(root.error());
    if (!root->isDir() && !root->isSymlink()) {
      return std::unexpected(systemError("open " + dir, ENOTDIR));
    }
    if (!root->isDir()) return 0;  // a link as the source is not followed
    DirNode top;
    tasks_.push_back(Task{&top, dir, 0, {}});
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
    return resolve(top);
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
    return listDir(task.node, task.dirPath);
  }

  // The files of one task share their directory: each is looked up in it
  // by name, which spares the walk down the whole path for every file.
  void statFiles(Task& task) {
    int64_t bytes = 0;
    std::optional<PlacedError> first;
    auto dirFd = openFile(task.dirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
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
      bytes += st.st_size;
    }
    task.node->chunkBytes[task.chunk] = bytes;
    task.node->chunkErrors[task.chunk] = std::move(first);
  }

  // Lists a directory and makes the tasks for its contents: its regular
  // files in groups, and each subdirectory. The node is complete before
  // any of them runs.
  std::vector<Task> listDir(DirNode* node, const std::string& path) {
    auto listed = lister_.list(path);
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
          tasks.push_back(Task{node, path, tasks.size(), {}});
        }
        tasks.back().files.emplace_back(i, std::move(e));
      } else if (e.isDir()) {
        auto sub = std::make_unique<DirNode>();
        dirs.push_back(Task{sub.get(), e.path(), 0, {}});
        node->subdirs.emplace_back(i, std::move(sub));
      }
    }
    node->chunkBytes.assign(tasks.size(), 0);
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
  static Result<int64_t> resolve(const DirNode& node) {
    if (node.listError) return std::unexpected(*node.listError);
    int64_t total = 0;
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
  const PassOverFn passOver = excludedBy(excludes);
  if (threads <= 1) return sizeInOrder(dir, passOver, cancel);
  return ParallelSizePass(threads, dir, passOver, cancel).run(dir);
}

}  // namespace ostrel
