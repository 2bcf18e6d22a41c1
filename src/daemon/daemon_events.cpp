#include "daemon/daemon_events.h"

#include <pthread.h>
#include <uv.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

#include "absl/strings/numbers.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"

namespace ostrel {
namespace {

Error uvError(int code) { return Error(uv_strerror(code)); }

// Milliseconds for libuv, rounded up so the timer never fires before the
// wall clock has reached the deadline.
uint64_t timerMilliseconds(absl::Duration d) {
  if (d <= absl::ZeroDuration()) return 0;
  const absl::Duration ms = absl::Ceil(d, absl::Milliseconds(1));
  const int64_t n = absl::ToInt64Milliseconds(ms);
  return n < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n);
}

// A wall clock that moved this much more (or less) than the monotonic clock
// between two readings was set, or the machine slept.
constexpr absl::Duration kClockJumpTolerance = absl::Seconds(5);

// The tests of the daemon process move its wall clock and cannot wait a
// minute for each reading: they shorten the interval through this variable.
// It is not meant for users and not documented to them.
absl::Duration wallClockCheckInterval() {
  int ms = 0;
  if (const char* v = std::getenv("OSTREL_TEST_CLOCK_CHECK_MS");
      v != nullptr && absl::SimpleAtoi(v, &ms) && ms > 0) {
    return std::min(absl::Milliseconds(ms), kWallClockCheckInterval);
  }
  return kWallClockCheckInterval;
}

// Blocks SIGINT and SIGTERM on the calling thread: they go to the daemon's
// loop thread.
void blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void closeHandle(auto* handle) {
  uv_handle_t* base = reinterpret_cast<uv_handle_t*>(handle);
  if (!uv_is_closing(base)) uv_close(base, nullptr);
}

}  // namespace

struct DaemonEvents::Handles {
  uv_loop_t loop{};
  uv_signal_t sigint{};
  uv_signal_t sigterm{};
  uv_timer_t timer{};
  uv_async_t wake{};  // the watcher thread's nudge after a reload request
  bool loopOpen = false;
  bool signalsOpen = false;
  bool timerOpen = false;
  bool wakeOpen = false;
  // The watcher thread's own loop.
  uv_loop_t watchLoop{};
  uv_fs_event_t watch{};
  uv_async_t watchStop{};
  bool watchLoopOpen = false;
  bool watchStopOpen = false;
  bool watchOpen = false;
  std::thread watcher;
};

DaemonEvents::DaemonEvents()
    : h_(std::make_unique<Handles>()), checkInterval_(wallClockCheckInterval()) {}

Result<std::unique_ptr<DaemonEvents>> DaemonEvents::create() {
  std::unique_ptr<DaemonEvents> events(new DaemonEvents);
  Handles& h = *events->h_;
  if (int r = uv_loop_init(&h.loop); r != 0) return std::unexpected(uvError(r));
  h.loopOpen = true;
  if (int r = uv_timer_init(&h.loop, &h.timer); r != 0) return std::unexpected(uvError(r));
  h.timerOpen = true;
  h.timer.data = events.get();
  if (int r = uv_async_init(&h.loop, &h.wake, [](uv_async_t*) {}); r != 0)
    return std::unexpected(uvError(r));
  h.wakeOpen = true;
  if (int r = uv_loop_init(&h.watchLoop); r != 0) return std::unexpected(uvError(r));
  h.watchLoopOpen = true;
  auto onStop = [](uv_async_t* handle) {
    auto* hs = static_cast<Handles*>(handle->data);
    closeHandle(&hs->watch);
    closeHandle(&hs->watchStop);
  };
  if (int r = uv_async_init(&h.watchLoop, &h.watchStop, onStop); r != 0)
    return std::unexpected(uvError(r));
  h.watchStopOpen = true;
  h.watchStop.data = &h;
  if (int r = uv_fs_event_init(&h.watchLoop, &h.watch); r != 0) return std::unexpected(uvError(r));
  h.watchOpen = true;
  h.watch.data = events.get();
  return events;
}

DaemonEvents::~DaemonEvents() {
  Handles& h = *h_;
  if (h.watchLoopOpen) {
    if (h.watcher.joinable()) {
      // The watcher closes its handles and its loop then ends.
      uv_async_send(&h.watchStop);
      h.watcher.join();
    } else {
      if (h.watchOpen) closeHandle(&h.watch);
      if (h.watchStopOpen) closeHandle(&h.watchStop);
      uv_run(&h.watchLoop, UV_RUN_DEFAULT);
    }
    (void)uv_loop_close(&h.watchLoop);
  }
  if (!h.loopOpen) return;
  if (h.timerOpen) closeHandle(&h.timer);
  if (h.wakeOpen) closeHandle(&h.wake);
  if (h.signalsOpen) {
    closeHandle(&h.sigint);
    closeHandle(&h.sigterm);
  }
  // Let the loop finish the closes, then release it.
  uv_run(&h.loop, UV_RUN_DEFAULT);
  (void)uv_loop_close(&h.loop);
}

Status DaemonEvents::watchConfig(const std::string& path) {
  const std::string name = baseName(path);
  std::string dir = path.substr(0, path.size() - name.size());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = ".";
  watchedName_ = name;
  watchedPath_ = path;
  configState_ = readConfigFileState(path);
  auto onEvent = [](uv_fs_event_t* handle, const char* filename, int, int status) {
    static_cast<DaemonEvents*>(handle->data)->onConfigEvent(filename, status);
  };
  if (int r = uv_fs_event_start(&h_->watch, onEvent, dir.c_str(), 0); r != 0) {
    return std::unexpected(uvError(r));
  }
  h_->watcher = std::thread([loop = &h_->watchLoop] {
    blockStopSignals();
    uv_run(loop, UV_RUN_DEFAULT);
  });
  return ok();
}

void DaemonEvents::onConfigEvent(const char* filename, int status) {
  if (status < 0) {
    printLog("error", std::string("文件监控错误: ") + uv_strerror(status));
    return;
  }
  if (filename == nullptr || std::string_view(filename) != watchedName_) return;
  const ConfigFileState now = readConfigFileState(watchedPath_);
  const bool written = isConfigWrite(configState_, now);
  configState_ = now;
  if (!written) return;
  printLog("daemon", "检测到配置文件变化，正在重载...");
  ++reloadRequests_;
  uv_async_send(&h_->wake);
}

Status DaemonEvents::subscribeStopSignals() {
  Handles& h = *h_;
  if (int r = uv_signal_init(&h.loop, &h.sigint); r != 0) return std::unexpected(uvError(r));
  if (int r = uv_signal_init(&h.loop, &h.sigterm); r != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&h.sigint), nullptr);
    return std::unexpected(uvError(r));
  }
  h.signalsOpen = true;
  h.sigint.data = this;
  h.sigterm.data = this;
  auto onSignal = [](uv_signal_t* handle, int) {
    static_cast<DaemonEvents*>(handle->data)->stopRequested_ = true;
  };
  if (int r = uv_signal_start(&h.sigint, onSignal, SIGINT); r != 0)
    return std::unexpected(uvError(r));
  if (int r = uv_signal_start(&h.sigterm, onSignal, SIGTERM); r != 0)
    return std::unexpected(uvError(r));
  return ok();
}

// Reads both clocks; notes a due deadline or a jump of the wall clock.
void DaemonEvents::checkClock() {
  uv_update_time(&h_->loop);
  const absl::Time wall = currentTime();
  const uint64_t monotonicMs = uv_now(&h_->loop);
  const absl::Duration wallStep = wall - lastWall_;
  const absl::Duration monotonicStep =
      absl::Milliseconds(static_cast<int64_t>(monotonicMs - lastMonotonicMs_));
  lastWall_ = wall;
  lastMonotonicMs_ = monotonicMs;
  if (wall >= *deadline_) {
    timerDue_ = true;
  } else if (absl::AbsDuration(wallStep - monotonicStep) > kClockJumpTolerance) {
    clockMoved_ = true;
  }
}

// One step of the wait towards the deadline: at most checkInterval_ of the
// monotonic clock, after which the wall clock is read again.
void DaemonEvents::armTimer() {
  const absl::Duration left = *deadline_ - lastWall_;
  auto onTimer = [](uv_timer_t* handle) {
    auto* self = static_cast<DaemonEvents*>(handle->data);
    // The loop's timers run on the monotonic clock; the deadline is wall
    // time. Should the two disagree, wait for the rest instead of running
    // early (an early run would be followed by a second one the same day).
    self->checkClock();
    if (!self->timerDue_ && !self->clockMoved_) self->armTimer();
  };
  uv_timer_start(&h_->timer, onTimer, timerMilliseconds(std::min(left, checkInterval_)), 0);
}

Wake DaemonEvents::wait(std::optional<absl::Time> deadline) {
  deadline_ = deadline;
  timerDue_ = false;
  clockMoved_ = false;
  bool armed = false;
  for (;;) {
    if (stopRequested_) break;
    if (timerDue_) break;
    if (reloadRequests_ > 0) break;
    if (clockMoved_) break;
    if (deadline_ && !armed) {
      armed = true;
      // The first reading: the clocks are compared from here on.
      uv_update_time(&h_->loop);
      lastWall_ = currentTime();
      lastMonotonicMs_ = uv_now(&h_->loop);
      if (lastWall_ >= *deadline_) {
        timerDue_ = true;
      } else {
        armTimer();
      }
      continue;
    }
    uv_run(&h_->loop, UV_RUN_ONCE);
  }
  uv_timer_stop(&h_->timer);
  deadline_.reset();
  if (stopRequested_) return Wake::Stop;
  if (timerDue_) {
    timerDue_ = false;
    return Wake::Timer;
  }
  if (reloadRequests_ > 0) {
    --reloadRequests_;
    return Wake::Reload;
  }
  clockMoved_ = false;
  return Wake::ClockMoved;
}

HoldStopSignals::HoldStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

HoldStopSignals::~HoldStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace ostrel
