#include "daemon/daemon_events.h"

#include <pthread.h>
#include <uv.h>

#include <cstdint>
#include <limits>
#include <string_view>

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

}  // namespace

struct DaemonEvents::Handles {
  uv_loop_t loop{};
  uv_fs_event_t watch{};
  uv_signal_t sigint{};
  uv_signal_t sigterm{};
  uv_timer_t timer{};
  bool loopOpen = false;
  bool watchOpen = false;
  bool signalsOpen = false;
  bool timerOpen = false;
};

DaemonEvents::DaemonEvents() : h_(std::make_unique<Handles>()) {}

Result<std::unique_ptr<DaemonEvents>> DaemonEvents::create() {
  std::unique_ptr<DaemonEvents> events(new DaemonEvents);
  Handles& h = *events->h_;
  if (int r = uv_loop_init(&h.loop); r != 0) return std::unexpected(uvError(r));
  h.loopOpen = true;
  if (int r = uv_fs_event_init(&h.loop, &h.watch); r != 0) return std::unexpected(uvError(r));
  h.watchOpen = true;
  h.watch.data = events.get();
  if (int r = uv_timer_init(&h.loop, &h.timer); r != 0) return std::unexpected(uvError(r));
  h.timerOpen = true;
  h.timer.data = events.get();
  return events;
}

DaemonEvents::~DaemonEvents() {
  Handles& h = *h_;
  if (!h.loopOpen) return;
  auto close = [](auto* handle) {
    uv_handle_t* base = reinterpret_cast<uv_handle_t*>(handle);
    if (!uv_is_closing(base)) uv_close(base, nullptr);
  };
  if (h.watchOpen) close(&h.watch);
  if (h.timerOpen) close(&h.timer);
  if (h.signalsOpen) {
    close(&h.sigint);
    close(&h.sigterm);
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
  if (int r = uv_signal_start(&h.sigint, onSignal, SIGINT); r != 0) return std::unexpected(uvError(r));
  if (int r = uv_signal_start(&h.sigterm, onSignal, SIGTERM); r != 0) return std::unexpected(uvError(r));
  return ok();
}

void DaemonEvents::armTimer() {
  const absl::Duration left = *deadline_ - currentTime();
  if (left <= absl::ZeroDuration()) {
    timerDue_ = true;
    return;
  }
  auto onTimer = [](uv_timer_t* handle) {
    auto* self = static_cast<DaemonEvents*>(handle->data);
    // The loop's timers run on the monotonic clock; the deadline is wall
    // time. Should the two disagree, wait for the rest instead of running
    // early (an early run would be followed by a second one the same day).
    self->armTimer();
  };
  uv_update_time(&h_->loop);
  uv_timer_start(&h_->timer, onTimer, timerMilliseconds(left), 0);
}

Wake DaemonEvents::wait(std::optional<absl::Time> deadline) {
  deadline_ = deadline;
  timerDue_ = false;
  bool armed = false;
  for (;;) {
    if (stopRequested_) break;
    if (timerDue_) break;
    if (reloadRequests_ > 0) break;
    if (deadline_ && !armed) {
      armed = true;
      armTimer();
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
  --reloadRequests_;
  return Wake::Reload;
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
