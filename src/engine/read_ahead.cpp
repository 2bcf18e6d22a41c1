#include "engine/read_ahead.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/thread_group.h"

namespace ostrel {
namespace {

// How many entries the walk may list ahead of the writer: enough that the
// readers always find the next ones, small next to any file content.
constexpr size_t kWalkAhead = 4096;

// One entry of the walk order on its way from the walk to the writer.
struct Slot {
  std::string pathAlone;  // the path, for an entry that could not be examined
  std::optional<DirEntry> entry;
  std::optional<Error> error;
  std::optional<FileContent> content;
  int64_t held = 0;  // bytes of the window counted for this entry
  bool ready = false;

  const std::string& path() const { return entry ? entry->path() : pathAlone; }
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

  void run(const std::string& root, const ReadAheadFn& fn, const PassOverFn& passOver) {
    if (threads_.start([this, root, &passOver] { walk(root, passOver); })) {
      // No thread for the walk: the writer walks and reads alone.
      walkTree(
          root,
          [&fn](const std::string& path, const DirEntry* d, const Error* err) {
            fn(path, d, err, nullptr);
            return true;
          },
          passOver);
      return;
    }
    // Readers the system refuses leave their share to the writer.
    for (int i = 0; i < limits_.readers; ++i) {
      if (threads_.start([this] { read(); })) break;
    }
    write(fn);
    stopAndJoin();
  }

 private:
  void walk(const std::string& root, const PassOverFn& passOver) {
    walkTree(root, [this](const std::string& path, const DirEntry* d, const Error* err) {
      Slot slot;
      if (d != nullptr) {
        slot.entry.emplace(*d);
      } else {
        slot.pathAlone = path;
      }
      if (err != nullptr) slot.error.emplace(*err);
      std::unique_lock lock(mu_);
      if (!stop_ && slots_.size() >= kWalkAhead) {
        walkerWaiting_ = true;
        walkerCv_.wait(lock, [this] { return stop_ || slots_.size() < kWalkAhead; });
        walkerWaiting_ = false;
      }
      if (stop_) return false;
      slots_.push_back(std::move(slot));
      if (writerWaiting_ && slots_.size() == 1) writerCv_.notify_one();
      if (idleReaders_ > 0 && canTake()) readersCv_.notify_one();
      return true;
    }, passOver);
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
      auto mayGoOn = [this] {
        return stop_ || canTake() || (walkDone_ && taken_ == slots_.size());
      };
      if (!mayGoOn()) {
        ++idleReaders_;
        readersCv_.wait(lock, mayGoOn);
        --idleReaders_;
      }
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
      // What the reader reserved beyond the content's real size goes back
      // to the window; this reader's next turn is the one it makes room for.
      const int64_t used = slot.content ? static_cast<int64_t>(slot.content->data.capacity()) : 0;
      heldBytes_ -= slot.held - used;
      slot.held = used;
      slot.ready = true;
      if (writerWaiting_ && &slot == &slots_.front()) writerCv_.notify_one();
    }
  }

  // What the writer will need of the entry, read now: its metadata, and a
  // small regular file's content.
  void readEntry(Slot& slot, bool mayRead) const {
    if (mayRead) {
      slot.content = readRegularAhead(*slot.entry, limits_.fileBound);
    } else {
      (void)slot.entry->info();
    }
  }

  void write(const ReadAheadFn& fn) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto mayWrite = [this] {
        return slots_.empty() ? walkDone_ : taken_ == 0 || slots_.front().ready;
      };
      if (!mayWrite()) {
        writerWaiting_ = true;
        writerCv_.wait(lock, mayWrite);
        writerWaiting_ = false;
      }
      if (slots_.empty()) return;
      Slot& slot = slots_.front();
      // Not taken by a reader yet: the writer takes it and reads as it
      // writes.
      if (taken_ == 0) taken_ = 1;
      lock.unlock();
      const bool goOn =
          fn(slot.path(), slot.entry ? &*slot.entry : nullptr, slot.error ? &*slot.error : nullptr,
             slot.content ? &*slot.content : nullptr);
      slot.content.reset();  // freed outside the lock
      lock.lock();
      if (!goOn) return;
      heldBytes_ -= slot.held;
      slots_.pop_front();
      --taken_;
      // Waking a sleeping thread costs more than reading a small file from
      // the cache: the walk and the readers are woken only once the writer
      // has emptied half of what they may run ahead, and then go on in one
      // stretch.
      if (walkerWaiting_ && slots_.size() <= kWalkAhead / 2) walkerCv_.notify_one();
      if (idleReaders_ > 0 && canTake() && halfEmpty()) readersCv_.notify_all();
    }
  }

  bool halfEmpty() const {
    return taken_ <= static_cast<size_t>(limits_.windowEntries) / 2 &&
           heldBytes_ <= limits_.windowBytes / 2;
  }

  void stopAndJoin() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      walkerCv_.notify_all();
      readersCv_.notify_all();
    }
    threads_.join();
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
  // Who sleeps, so that no one is woken in vain.
  int idleReaders_ = 0;
  bool writerWaiting_ = false;
  bool walkerWaiting_ = false;
  ThreadGroup threads_;
};

}  // namespace

void walkTreeReadingAhead(const std::string& root, const ReadAheadLimits& limits,
                          const ReadAheadFn& fn, const PassOverFn& passOver) {
  ReadAhead(limits).run(root, fn, passOver);
}

}  // namespace ostrel
