#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/error.h"
#include "daemon/config_watch.h"
#include "daemon/wall_clock_wait.h"

namespace ostrel {

// The daemon's event sources. The stop signals and the timer are on one
// libuv loop on the calling thread: what arrives meanwhile (during a backup
// run, say) is kept by the kernel and libuv and delivered at the next wait,
// so a run is never interrupted and no signal is lost. The watch on the
// configuration file has a thread and loop of its own, so that a change is
// logged when it happens, during a run too; its reload requests wait for
// the next wait. Once the signals are subscribed, SIGINT and SIGTERM no
// longer end the process by themselves.
class DaemonEvents final : public WakeSource {
 public:
  // Makes the loop and the watcher; the error is the watcher's.
  static Result<std::unique_ptr<DaemonEvents>> create();
  ~DaemonEvents();
  DaemonEvents(const DaemonEvents&) = delete;
  DaemonEvents& operator=(const DaemonEvents&) = delete;

  // Watches the file at `path` ("dir/name") on the watcher thread. The
  // directory is watched and its events filtered on the name, so the watch
  // survives an editor that saves by renaming a new file over the old one.
  // Every write of the file (see isConfigWrite) logs
  // "检测到配置文件变化，正在重载..." at once and queues one reload request;
  // requests are not merged.
  Status watchConfig(const std::string& path);

  // Turns SIGINT and SIGTERM into stop requests (one is kept; more are
  // dropped while it waits).
  Status subscribeStopSignals();

  // The wait runs the loop on the calling thread: the timer is one of the
  // loop's, on libuv's monotonic clock (systemClock().monotonic()).
  bool sleepFor(std::optional<absl::Duration> timeout) override;
  bool stopRequested() override { return stopRequested_; }
  bool takeReloadRequest() override;

 private:
  struct Handles;
  DaemonEvents();
  void onConfigEvent(const char* filename, int status);

  std::unique_ptr<Handles> h_;
  std::string watchedName_;
  std::string watchedPath_;
  ConfigFileState configState_;  // the watcher thread's
  bool stopRequested_ = false;
  std::atomic<int> reloadRequests_{0};
  bool timerFired_ = false;
};

}  // namespace ostrel
