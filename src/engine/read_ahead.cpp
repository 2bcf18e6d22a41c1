#include "engine/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "engine/platform.h"

namespace ostrel {
namespace {

// How many entries the walk may list ahead of the writer: enough that the
// readers always find the next ones, small next to any file content.
constexpr size_t kWalkAhead = 4096;

// One entry of the walk order on its way from the walk to the writer.
struct Slot {
  std::string path;
  std::optional<DirEntry> entry;
  std::optional<Error> error;
  std::optional<FileContent> content;
  int64_t held = 0;  // bytes of the window counted for this entry
  bool ready = false;
};

// The walk, the readers and the writer share one queue of slots, from the
// writer's next entry on, under one mutex. A slot belongs to the thread that
// took it until it is marked ready (readers) or popped (writer); only the
// queue's own structure is touched under the mutex (a deque keeps its
// elements in place as it grows and shrinks at the ends).
class ReadAhead {
 public:
  explicit ReadAhead(const ReadAheadLimits& limits) : limits_(limits) {}

  ~ReadAhead() { stopAndJoin(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void run(const std::string& root, const ReadAheadFn& fn) {
    threads_.emplace_back([this, root] { walk(root); });
    for (int i = 0; i < limits_.readers; ++i) threads_.emplace_back([this] { read(); });
    write(fn);
    stopAndJoin();
  }

 private:
  void walk(const std::string& root) {
    walkTree(root, [this](const std::string& path, const DirEntry* d, const Error* err) {
      Slot slot;
      slot.path = path;
      if (d != nullptr) slot.entry.emplace(*d);
      if (err != nullptr) slot.error.emplace(*err);
      std::unique_lock lock(mu_);
      walkerCv_.wait(lock, [this] { return stop_ || slots_.size() < kWalkAhead; });
      if (stop_) return false;
      slots_.push_back(std::move(slot));
      readersCv_.notify_one();
      writerCv_.notify_one();
      return true;
    });
    std::lock_guard lock(mu_);
    walkDone_ = true;
    readersCv_.notify_all();
    writerCv_.notify_all();
  }

  // A reader may take the next entry while the writer is not too far behind
  // and the window has room for one more file at its bound.
  bool canTake() const {
    return taken_ < slots_.size() && taken_ < static_cast<size_t>(limits_.windowEntries) &&
           heldBytes_ + limits_.fileBound <= limits_.windowBytes;
  }

  void read() {
    std::unique_lock lock(mu_);
    for (;;) {
      readersCv_.wait(
          lock, [this] { return stop_ || canTake() || (walkDone_ && taken_ == slots_.size()); });
      if (stop_ || !canTake()) return;
      Slot& slot = slots_[taken_++];
      const bool mayRead = slot.entry && !slot.error && slot.entry->isRegular();
      if (mayRead) {
        slot.held = limits_.fileBound;
        heldBytes_ += slot.held;
      }
      lock.unlock();
      if (slot.entry && !slot.error) readEntry(slot, mayRead);
      lock.lock();
      const int64_t used = slot.content ? static_cast<int64_t>(slot.content->data.capacity()) : 0;
      const int64_t released = slot.held - used;
      heldBytes_ -= released;
      slot.held = used;
      slot.ready = true;
      writerCv_.notify_one();
      if (released > 0) readersCv_.notify_all();
    }
  }

  // What the writer will need of the entry, read now: its metadata, and a
  // small regular file's content.
  void readEntry(Slot& slot, bool mayRead) const {
    auto st = slot.entry->info();
    if (!st || !mayRead || !S_ISREG(st->st_mode)) return;
    if (st->st_size <= limits_.fileBound) {
      slot.content = readFileContent(slot.path, st->st_size);
      return;
    }
    // Streamed by the writer; let the system start on its beginning.
    auto fd = openFile(slot.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd) adviseWillRead(fd->get(), 0, limits_.fileBound);
  }

  void write(const ReadAheadFn& fn) {
    std::unique_lock lock(mu_);
    for (;;) {
      writerCv_.wait(lock, [this] {
        return slots_.empty() ? walkDone_ : taken_ == 0 || slots_.front().ready;
      });
      if (slots_.empty()) return;
      Slot& slot = slots_.front();
      // Not taken by a reader yet: the writer takes it and reads as it
      // writes.
      if (taken_ == 0) taken_ = 1;
      lock.unlock();
      fn(slot.path, slot.entry ? &*slot.entry : nullptr, slot.error ? &*slot.error : nullptr,
         slot.content ? &*slot.content : nullptr);
      slot.content.reset();  // freed outside the lock
      lock.lock();
      heldBytes_ -= slot.held;
      slots_.pop_front();
      --taken_;
      walkerCv_.notify_one();
      readersCv_.notify_all();
    }
  }

  void stopAndJoin() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      walkerCv_.notify_all();
      readersCv_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  const ReadAheadLimits limits_;
  std::mutex mu_;
  std::condition_variable walkerCv_;
  std::condition_variable readersCv_;
  std::condition_variable writerCv_;
  std::deque<Slot> slots_;  // from the writer's next entry on, in walk order
  size_t taken_ = 0;        // slots at the front taken by a reader or the writer
  int64_t heldBytes_ = 0;
  bool walkDone_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void walkTreeReadingAhead(const std::string& root, const ReadAheadLimits& limits,
                          const ReadAheadFn& fn) {
  ReadAhead(limits).run(root, fn);
}

}  // namespace ostrel
