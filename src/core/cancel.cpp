/*
 * Turns stop signals into a flag that the running backup polls. The handler touches only lock-free
 * atomics shared by the process, so one CancelRunOnStopSignals should be alive at a time.
 */
#include "core/cancel.h"

#include <atomic>

namespace ostrel {
namespace {

std::atomic<bool> cancelRequested{false};
std::atomic<int> signalsSeen{0};
std::atomic<int> firstSignal{0};
std::atomic<int> cancelAt{1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used from a signal handler");

void onStopSignal(int sig) {
  int expected = 0;
  firstSignal.compare_exchange_strong(expected, sig);
  // fetch_add returns the count before this signal. With nth 2, the first gives 1 and is held; the
  // second gives 2 and cancels.
  if (signalsSeen.fetch_add(1) + 1 >= cancelAt.load()) requestRunCancel();
}

}  // namespace

void requestRunCancel() noexcept { cancelRequested.store(true); }
bool runCancelRequested() noexcept { return cancelRequested.load(); }

CancelRunOnStopSignals::CancelRunOnStopSignals(int nth) : nth_(nth < 1 ? 1 : nth) {
  cancelRequested.store(false);
  signalsSeen.store(0);
  firstSignal.store(0);
  cancelAt.store(nth_);
  struct sigaction cancel {};
  cancel.sa_handler = onStopSignal;
  sigemptyset(&cancel.sa_mask);
  sigaddset(&cancel.sa_mask, SIGINT);
  sigaddset(&cancel.sa_mask, SIGTERM);
  cancel.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &cancel, &previousInt_);
  ::sigaction(SIGTERM, &cancel, &previousTerm_);
}

CancelRunOnStopSignals::~CancelRunOnStopSignals() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  // The old handlers must be back first, or the raised signal would land in onStopSignal again.
  if (nth_ > 1) {
    if (const int sig = firstSignal.load(); sig != 0) ::raise(sig);
  }
}

}  // namespace ostrel
