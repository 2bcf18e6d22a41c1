#pragma once

// Cancellation belongs to the operation: a backup run, a restore or a verify
// makes one CancelToken, opens a StopSignalScope for it, and passes the
// token down to everything it starts (the archive pass, the transfers, the
// retry loops). Clean-up after a cancelled operation (aborting an upload,
// removing tmp/ or a partial restore, the run record, the end ping) is given
// no token, or a token of its own: it is not cancelled by the operation's.

#include <csignal>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "core/error.h"

namespace ostrel {

// A shared request to stop. Copies share one state; cancelling is
// async-signal-safe (one atomic store) and every check is one atomic load.
// A default-made token is never cancelled: it is what clean-up work gets.
class CancelToken {
 public:
  CancelToken() = default;
  // A token that cancel() can cancel.
  static CancelToken create();
  // A token cancelled by cancel() on itself or when this one is cancelled:
  // for a part of the operation that must stop on its own (the other parts
  // of a multipart upload after one failed for good).
  CancelToken child() const;

  void cancel() const noexcept;
  bool cancelled() const noexcept;
  // An error of kind Cancelled when cancelled.
  Status check() const;

 private:
  friend class StopSignalScope;
  struct State;
  std::shared_ptr<State> state_;
};

// The error an operation ends with when its token was cancelled:
// "操作已取消", of kind Cancelled.
Error cancelledError();

// For its lifetime, SIGINT and SIGTERM no longer end the process: they
// cancel the scope's token(), and `notice` is logged once at level warn as the
// cancellation begins (from a thread of the scope's own, at once). With a
// `grace`, the first signal lets the operation go on for that long before
// it is cancelled and a second signal cancels it at once; the first signal
// is then raised again when the scope ends, so that the handling before it
// (the daemon's event loop) still sees it. The handling before comes back
// after. Interrupted system calls restart where they can. A scope opened
// inside another takes the signals until it ends (scopes end in the reverse
// order of their making).
class StopSignalScope {
 public:
  explicit StopSignalScope(std::string notice, absl::Duration grace = absl::ZeroDuration());
  ~StopSignalScope();
  StopSignalScope(const StopSignalScope&) = delete;
  StopSignalScope& operator=(const StopSignalScope&) = delete;

  // The operation's token, for everything it starts.
  const CancelToken& token() const { return token_; }
  // Whether a stop signal arrived during the scope.
  bool signalled() const;

  struct Shared;  // what the signal handler reaches

 private:
  std::unique_ptr<Shared> shared_;
  CancelToken token_;
  std::string notice_;
  absl::Duration grace_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

}  // namespace ostrel
