#include "core/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ostrel {
namespace {

// Everything the handlers touch: plain flags and a saved termios, written
// before the handlers can run or read only by them.
struct termios savedTerminal;
std::atomic<bool> terminalSaved = false;
std::atomic<bool> childHoldsTerminal = false;
volatile sig_atomic_t hangup = 0;
// A pipe whose read end becomes readable once SIGHUP has arrived, so that a
// wait for input sees the hang-up whichever thread the signal lands on and
// however close to the start of the wait it comes.
int hangupPipe[2] = {-1, -1};

constexpr char kLeaveFullScreen[] = "\x1b[?1049l\x1b[?25h";

// Async-signal-safe: tcsetattr and write only.
void putTerminalBack(bool leaveFullScreen) {
  if (!terminalSaved.load()) return;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  if (leaveFullScreen && ::isatty(STDOUT_FILENO) == 1) {
    (void)!::write(STDOUT_FILENO, kLeaveFullScreen, sizeof kLeaveFullScreen - 1);
  }
}

void onStopSignal(int sig) {
  const int saved = errno;
  putTerminalBack(childHoldsTerminal.load());
  // End as the signal's default action does, so the status tells which.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

void onHangup(int) {
  const int saved = errno;
  hangup = 1;
  if (hangupPipe[1] >= 0) (void)!::write(hangupPipe[1], "h", 1);
  putTerminalBack(false);
  errno = saved;
}

void install(int sig, void (*handler)(int), bool restart) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  (void)::sigaction(sig, &sa, nullptr);
}

}  // namespace

void rememberTerminal() {
  struct termios t;
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  terminalSaved = false;
  savedTerminal = t;
  terminalSaved = true;
}

void installStopSignalHandlers() {
  rememberTerminal();
  if (hangupPipe[0] < 0 && ::pipe(hangupPipe) == 0) {
    for (int fd : hangupPipe) {
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  install(SIGINT, onStopSignal, true);
  install(SIGTERM, onStopSignal, true);
  // No restart: a read waiting at a hung-up terminal returns.
  install(SIGHUP, onHangup, false);
}

void restoreTerminal(bool leaveFullScreen) { putTerminalBack(leaveFullScreen); }

void setChildHoldsTerminal(bool holds) { childHoldsTerminal = holds; }

bool hangupReceived() { return hangup != 0; }

int hangupWakeFd() { return hangupPipe[0]; }

}  // namespace ostrel
