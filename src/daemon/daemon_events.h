#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/error.h"
#include "daemon/config_watch.h"

namespace ostrel {

// What ended a wait of the daemon.
enum class Wake {
  Stop,    // SIGINT or SIGTERM arrived
  Reload,  // the configuration file was written
  Timer,   // the deadline was reached
};

// The daemon's event sources on one libuv loop, all on the calling thread:
// the watch on the configuration file, the stop signals and a one-shot
// timer. Nothing happens between waits; what arrives meanwhile (during a
// backup run, say) is kept by the kernel and libuv and delivered at the next
// wait, so a run is never interrupted and no signal is lost. Once the
// signals are subscribed, SIGINT and SIGTERM no longer end the process by
// themselves.
class DaemonEvents {
 public:
  // Makes the loop and the watcher; the error is the watcher's.
  static Result<std::unique_ptr<DaemonEvents>> create();
  ~DaemonEvents();
  DaemonEvents(const DaemonEvents&) = delete;
  DaemonEvents& operator=(const DaemonEvents&) = delete;

  // Watches the file at `path` ("dir/name"). The directory is watched and
  // its events filtered on the name, so the watch survives an editor that
  // saves by renaming a new file over the old one. Every write of the file
  // (see isConfigWrite) logs "检测到配置文件变化，正在重载..." and queues one
  // reload request; requests are not merged.
  Status watchConfig(const std::string& path);

  // Turns SIGINT and SIGTERM into stop requests (one is kept; more are
  // dropped while it waits).
  Status subscribeStopSignals();

  // Waits for a stop request, a reload request or, when a deadline is given,
  // the wall clock reaching it. Pending requests return at once; a stop goes
  // before the timer, and the timer before a reload. A reload request is
  // used up by being returned; a stop request is not.
  Wake wait(std::optional<absl::Time> deadline);

 private:
  struct Handles;
  DaemonEvents();
  void onConfigEvent(const char* filename, int status);
  void armTimer();

  std::unique_ptr<Handles> h_;
  std::string watchedName_;
  std::string watchedPath_;
  ConfigFileState configState_;
  bool stopRequested_ = false;
  int reloadRequests_ = 0;
  std::optional<absl::Time> deadline_;
  bool timerDue_ = false;
};

// Holds SIGINT and SIGTERM back from the calling thread, and from the
// threads it starts meanwhile, for the life of the object. A backup run is
// wrapped in it so that a stop signal cannot cut short a system call of the
// run (a pause, a read); the signal stays pending and reaches the loop's
// handler when the object goes.
class HoldStopSignals {
 public:
  HoldStopSignals();
  ~HoldStopSignals();
  HoldStopSignals(const HoldStopSignals&) = delete;
  HoldStopSignals& operator=(const HoldStopSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace ostrel
