#pragma once

// The request to cancel the backup run in progress. It is one per process:
// a stop signal sets it (from its handler, so setting it is async-signal-
// safe), and the transfers of the run check it, ending their request at
// once. Requests that clean up after a cancelled run (aborting a multipart
// upload) are sent whatever it says.

#include <csignal>

namespace ostrel {

void requestRunCancel() noexcept;
bool runCancelRequested() noexcept;

// For its lifetime, SIGINT and SIGTERM no longer end the process: the
// `nth` of them requests the cancellation of the run, the ones before it
// are only held. The handling before comes back after; when it had held a
// signal (nth above 1), that signal is raised again then, so the previous
// handling still sees it once the run is over. Interrupted system calls
// restart where they can. Made anew, it forgets an earlier request.
class CancelRunOnStopSignals {
 public:
  explicit CancelRunOnStopSignals(int nth = 1);
  ~CancelRunOnStopSignals();
  CancelRunOnStopSignals(const CancelRunOnStopSignals&) = delete;
  CancelRunOnStopSignals& operator=(const CancelRunOnStopSignals&) = delete;

 private:
  int nth_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

}  // namespace ostrel
