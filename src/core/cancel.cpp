#include "core/cancel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/log.h"

namespace ostrel {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<const State> parent;  // cancelled with it
};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

CancelToken CancelToken::create() {
  CancelToken token;
  token.state_ = std::make_shared<State>();
  return token;
}

CancelToken CancelToken::child() const {
  CancelToken token = create();
  token.state_->parent = state_;
  return token;
}

void CancelToken::cancel() const noexcept {
  if (state_) state_->cancelled.store(true);
}

bool CancelToken::cancelled() const noexcept {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

Status CancelToken::check() const {
  if (cancelled()) return std::unexpected(cancelledError());
  return ok();
}

Error cancelledError() { return Error("操作已取消", ErrorKind::Cancelled); }

// What the signal handler touches: plain atomics and a pipe, all made
// before the handler is installed and kept until it is gone.
struct StopSignalScope::Shared {
  std::atomic<bool>* flag = nullptr;  // the token's own state
  bool graced = false;
  std::atomic<int> signals{0};
  std::atomic<int> first{0};
  std::atomic<bool> ending{false};
  Shared* outer = nullptr;  // the scope this one was opened inside, if any
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread watcher;
};

namespace {

std::atomic<StopSignalScope::Shared*> activeScope{nullptr};

void wake(int fd) {
  const char byte = 1;
  (void)!::write(fd, &byte, 1);
}

}  // namespace

// The handler: counts, cancels when the rule says so, and wakes the watcher.
extern "C" void ostrelOnStopSignal(int sig);
void ostrelOnStopSignal(int sig) {
  const int saved = errno;
  if (StopSignalScope::Shared* s = activeScope.load()) {
    const int n = s->signals.fetch_add(1) + 1;
    int none = 0;
    s->first.compare_exchange_strong(none, sig);
    if (!s->graced || n >= 2) s->flag->store(true);
    wake(s->wakeWrite);
  }
  errno = saved;
}

namespace {

bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

// Waits for the wake-ups of the handler and logs the notice once the token
// is cancelled; with a grace, cancels the token when it has run out.
void watch(StopSignalScope::Shared& s, const CancelToken& token, const std::string& notice,
           absl::Duration grace) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  bool announced = false;
  for (;;) {
    int timeoutMs = -1;
    if (deadline && !token.cancelled()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{s.wakeRead, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready > 0) {
      char buf[64];
      while (::read(s.wakeRead, buf, sizeof buf) > 0) {
      }
    }
    const bool ending = s.ending.load();
    if (s.signals.load() > 0 && !deadline) {
      deadline = Clock::now() + absl::ToChronoMilliseconds(grace);
    }
    if (!ending && deadline && !token.cancelled() && Clock::now() >= *deadline) token.cancel();
    // A signal that came just before the scope ended is still announced.
    if (token.cancelled() && s.signals.load() > 0 && !announced) {
      announced = true;
      printLog("warn", notice);
    }
    if (ending) return;
  }
}

}  // namespace

StopSignalScope::StopSignalScope(std::string notice, absl::Duration grace)
    : shared_(std::make_unique<Shared>()),
      token_(CancelToken::create()),
      notice_(std::move(notice)),
      grace_(grace) {
  Shared& s = *shared_;
  s.flag = &token_.state_->cancelled;
  s.graced = grace_ > absl::ZeroDuration();
  int fds[2];
  if (makePipe(fds)) {
    s.wakeRead = fds[0];
    s.wakeWrite = fds[1];
    s.watcher = std::thread([&s, this] { watch(s, token_, notice_, grace_); });
  }
  s.outer = activeScope.exchange(&s);
  struct sigaction cancel {};
  cancel.sa_handler = ostrelOnStopSignal;
  sigemptyset(&cancel.sa_mask);
  sigaddset(&cancel.sa_mask, SIGINT);
  sigaddset(&cancel.sa_mask, SIGTERM);
  cancel.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &cancel, &previousInt_);
  ::sigaction(SIGTERM, &cancel, &previousTerm_);
}

StopSignalScope::~StopSignalScope() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  Shared& s = *shared_;
  activeScope.store(s.outer);
  if (s.watcher.joinable()) {
    s.ending.store(true);
    wake(s.wakeWrite);
    s.watcher.join();
  }
  if (s.wakeRead >= 0) ::close(s.wakeRead);
  if (s.wakeWrite >= 0) ::close(s.wakeWrite);
  if (s.graced) {
    if (const int sig = s.first.load(); sig != 0) ::raise(sig);
  }
}

bool StopSignalScope::signalled() const { return shared_->signals.load() > 0; }

}  // namespace ostrel
