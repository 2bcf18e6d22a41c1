#include "support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "support/process.h"

namespace ostrel::testing {
namespace {

// The environment with TERM set to "xterm" unless the options set or remove it.
std::vector<std::string> buildEnv(const PtyOptions& o) {
  std::map<std::string, std::string> set = o.env;
  if (std::find(o.unsetEnv.begin(), o.unsetEnv.end(), "TERM") == o.unsetEnv.end()) {
    set.try_emplace("TERM", "xterm");
  }
  return buildEnvironment(set, o.unsetEnv);
}

// Terminal output as text: "\r\n" back to "\n", and each escape sequence
// (what `clear` writes) removed, a run of them standing as one "\f".
std::string cleanText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool lastWasClear = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\x1b') {
      size_t j = i + 1;
      if (j < raw.size() && raw[j] == '[') {
        ++j;
        while (j < raw.size() && !(raw[j] >= 0x40 && raw[j] <= 0x7e)) ++j;
      }
      i = j;
      if (!lastWasClear) out += '\f';
      lastWasClear = true;
      continue;
    }
    if (c == '\r') continue;
    out += c;
    lastWasClear = false;
  }
  return out;
}

}  // namespace

PtySession::PtySession(const PtyOptions& options) {
  std::vector<std::string> envStrings = buildEnv(options);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{options.program.empty() ? ostrelBinary() : options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  struct winsize ws {};
  ws.ws_row = 50;
  ws.ws_col = 160;
  // Echo goes off before the program starts, so that nothing typed early
  // shows up in the output.
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
  struct termios t;
  if (!options.echo && tcgetattr(slave, &t) == 0) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    if (login_tty(slave) != 0) _exit(127);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  if (pid_ < 0) return;
  reader_ = std::thread([this] { readLoop(); });
}

PtySession::~PtySession() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitExit(10);
  }
  if (master_ >= 0) {
    // The reader ends when the terminal is gone, or within a poll interval
    // when a process the program left behind still holds it.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(master_);
  }
}

void PtySession::readLoop() {
  char buf[65536];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    raw_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

void PtySession::send(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(master_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void PtySession::sendEof() {
  // VEOF (Ctrl-D) ends a read at once when nothing is pending on the line.
  send("\x04");
}

void PtySession::hangUp() {
  if (pid_ > 0 && !exited_) kill(pid_, SIGHUP);
}

bool PtySession::waitFor(std::string_view needle, double timeoutSeconds, size_t from) {
  std::unique_lock lock(mu_);
  auto found = [&] {
    std::string t = cleanText(raw_);
    if (from > t.size()) return false;
    size_t pos = t.find(needle, from);
    if (pos == std::string::npos) return false;
    matchEnd_ = pos + needle.size();
    return true;
  };
  return cv_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
    return found() || eof_;
  }) && found();
}

bool PtySession::waitForNext(std::string_view needle, double timeoutSeconds) {
  return waitFor(needle, timeoutSeconds, matchEnd_);
}

int PtySession::waitExit(double timeoutSeconds) {
  if (exited_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The program's last writes may still be on their way through the
      // terminal when it has been reaped: the reader sees the end of the
      // terminal only after it has read them all, so wait for that end.
      // A process the program left behind on the terminal holds that end
      // back: then the wait stops at the deadline (five seconds at least).
      std::unique_lock lock(mu_);
      const auto drainUntil =
          std::max(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline),
                   std::chrono::steady_clock::now() + std::chrono::seconds(5));
      cv_.wait_until(lock, drainUntil, [&] { return eof_; });
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string PtySession::text() const {
  std::lock_guard lock(mu_);
  return cleanText(raw_);
}

std::string PtySession::lastScreen() const {
  std::string t = text();
  size_t ff = t.rfind('\f');
  return ff == std::string::npos ? t : t.substr(ff + 1);
}

std::string withoutTimeStamps(std::string_view text) {
  // "[2025-01-03 09:05:07] " at the start of a line.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t eol = text.find('\n', i);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(i, end - i);
    auto digitsAt = [&](std::initializer_list<size_t> at) {
      for (size_t k : at) {
        if (k >= line.size() || line[k] < '0' || line[k] > '9') return false;
      }
      return true;
    };
    if (line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ' &&
        line[5] == '-' && line[8] == '-' && line[11] == ' ' && line[14] == ':' && line[17] == ':' &&
        digitsAt({1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19})) {
      line.remove_prefix(22);
    }
    out += line;
    i = end;
  }
  return out;
}

}  // namespace ostrel::testing
