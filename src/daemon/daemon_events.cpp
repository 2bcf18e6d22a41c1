/*
 * Turns stop signals, a timer and configuration writes into flags and a counter that a wait
 * checks. The calling thread runs one libuv loop inside sleepFor, whose callbacks set
 * stopRequested_ and timerFired_; a watcher thread runs the other and raises the atomic
 * reloadRequests_. The watcher reaches the first loop only through uv_async_send, which libuv
 * allows from another thread. The destructor therefore ends the watcher before it closes the loop
 * being signalled.
 */
#include "daemon/daemon_events.h"

#include <pthread.h>
#include <uv.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/fs.h"
#include "core/log.h"
#include "util/thread_group.h"

namespace ostrel {
namespace {

Error uvError(int code) { return Error(uv_strerror(code)); }

// Milliseconds for libuv, rounded up so the timer never fires before the
// wall clock has reached the deadline.
uint64_t timerMilliseconds(absl::Duration d) {
  // A deadline already passed gives 0, which fires on the next turn of the loop; 1.2 ms gives 2.
  if (d <= absl::ZeroDuration()) return 0;
  const absl::Duration ms = absl::Ceil(d, absl::Milliseconds(1));
  const int64_t n = absl::ToInt64Milliseconds(ms);
  return n < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n);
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
  // libuv aborts on a second uv_close of one handle. A close completes only in a later turn of the
  // loop, so the handle's memory must stay until uv_run has finished it.
  if (!uv_is_closing(base)) uv_close(base, nullptr);
}

}  // namespace

struct DaemonEvents::Handles {
  uv_loop_t loop{};
  uv_signal_t sigint{};
  uv_signal_t sigterm{};
  uv_timer_t timer{};
  uv_async_t wake{};  // the watcher thread's nudge after a reload request
  // Each flag is set once its init has succeeded, so the destructor closes just what was opened
  // before a failure.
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
  ThreadGroup watcher;
};

DaemonEvents::DaemonEvents() : h_(std::make_unique<Handles>()) {}

Result<std::unique_ptr<DaemonEvents>> DaemonEvents::create() {
  std::unique_ptr<DaemonEvents> events(new DaemonEvents);
  Handles& h = *events->h_;
  if (int r = uv_loop_init(&h.loop); r != 0) return std::unexpected(uvError(r));
  h.loopOpen = true;
  if (int r = uv_timer_init(&h.loop, &h.timer); r != 0) return std::unexpected(uvError(r));
  h.timerOpen = true;
  h.timer.data = events.get();
  // The callback is empty because the wake-up alone makes uv_run return, and sleepFor then looks
  // at the counter. The open handle also keeps the loop alive: with no timer or signal handle
  // active, uv_run would otherwise return at once and sleepFor would spin.
  if (int r = uv_async_init(&h.loop, &h.wake, [](uv_async_t*) {}); r != 0)
    return std::unexpected(uvError(r));
  h.wakeOpen = true;
  if (int r = uv_loop_init(&h.watchLoop); r != 0) return std::unexpected(uvError(r));
  h.watchLoopOpen = true;
  // Runs on the watcher thread, which owns these handles while its loop runs. With both closed
  // nothing keeps that loop going, and its uv_run returns.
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
    if (h.watcher.size() > 0) {
      // The watcher closes its handles and its loop then ends.
      uv_async_send(&h.watchStop);
      h.watcher.join();
    } else {
      // No thread runs this loop, so the closes are completed here; uv_loop_close refuses a loop
      // that still has handles.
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
  const std::string dir = parentDir(path);
  watchedName_ = name;
  watchedPath_ = path;
  // The baseline for the first event, read before the thread starts because onConfigEvent then
  // replaces it there without a lock.
  configState_ = readConfigFileState(path);
  auto onEvent = [](uv_fs_event_t* handle, const char* filename, int, int status) {
    static_cast<DaemonEvents*>(handle->data)->onConfigEvent(filename, status);
  };
  if (int r = uv_fs_event_start(&h_->watch, onEvent, dir.c_str(), 0); r != 0) {
    return std::unexpected(uvError(r));
  }
  const std::error_code failed = h_->watcher.start([loop = &h_->watchLoop] {
    blockStopSignals();
    uv_run(loop, UV_RUN_DEFAULT);
  });
  if (failed) return std::unexpected(Error("启动配置文件监视线程失败: " + failed.message()));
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
  // Kept even when the change is no write, so the next event is compared with the latest state.
  configState_ = now;
  if (!written) return;
  printLog("daemon", "检测到配置文件变化，正在重载...");
  // Counted before the nudge: the other way round, the loop could wake, see 0 and sleep again.
  // libuv may merge several sends into one wake-up, but the counter keeps every request.
  ++reloadRequests_;
  uv_async_send(&h_->wake);
}

Status DaemonEvents::subscribeStopSignals() {
  Handles& h = *h_;
  if (int r = uv_signal_init(&h.loop, &h.sigint); r != 0) return std::unexpected(uvError(r));
  if (int r = uv_signal_init(&h.loop, &h.sigterm); r != 0) {
    // signalsOpen covers both handles and is still false, so the destructor would miss this one.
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

bool DaemonEvents::sleepFor(std::optional<absl::Duration> timeout) {
  timerFired_ = false;
  if (timeout) {
    auto onTimer = [](uv_timer_t* handle) {
      static_cast<DaemonEvents*>(handle->data)->timerFired_ = true;
    };
    // Timers count from the loop's cached time, which is stale after a long run: after ten minutes
    // away, a 60 s timer would fire at once.
    uv_update_time(&h_->loop);
    uv_timer_start(&h_->timer, onTimer, timerMilliseconds(*timeout), 0);
  }
  // UV_RUN_ONCE returns after any event, such as a nudge whose request was already taken, so the
  // conditions are checked again.
  while (!timerFired_ && !stopRequested_ && reloadRequests_ == 0) {
    uv_run(&h_->loop, UV_RUN_ONCE);
  }
  // A request can end the sleep with time left; a timer still running would then end a later sleep
  // that has no timeout.
  uv_timer_stop(&h_->timer);
  return timerFired_;
}

bool DaemonEvents::takeReloadRequest() {
  // Only this thread takes requests away, so one seen here stays there.
  if (reloadRequests_ == 0) return false;
  --reloadRequests_;
  return true;
}

}  // namespace ostrel
