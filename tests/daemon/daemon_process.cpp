/*
 * Runs the daemon binary as a child process under a faked wall clock and lets a test read its
 * output line by line. The constructor builds the environment, forks, and starts a reader thread
 * that appends stdout and stderr, merged in one pipe, to a shared buffer. Callers consume lines
 * from that buffer through a cursor that only moves forward, while the full text stays available.
 * The mutex guards the buffer, the cursor and the end flag; the pid and exit status are used
 * without it, so signalling and waiting belong to one thread.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/process.h"

extern char** environ;

namespace ostrel::testing {

// The thread-safe build: the daemon reads the clock on more than one thread
// (its log writer, for one), and the single-threaded build can hand such a
// thread the real time.
std::string fakeTimeLibrary() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                           "/usr/lib/faketime/libfaketimeMT.so.1"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return "";
}

DaemonProcess::DaemonProcess(const std::string& cwd, const std::string& fakeStart,
                             const std::string& tz, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    vars.erase(proxy);
  }
  vars["LD_PRELOAD"] = fakeTimeLibrary();
  vars["FAKETIME"] = "@" + fakeStart;
  vars["TZ"] = tz;
  // Applied last, so a caller can override or remove what was set above, such as FAKETIME, and put
  // back a proxy variable just erased.
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  // Everything exec needs is built before the fork, because the child of a threaded process may
  // only make async-signal-safe calls. The strings are complete before pointers to them are taken,
  // since growing the vector could move them.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = ostrelBinary();
  std::string flag = "--daemon";
  char* argv[] = {binary.data(), flag.data(), nullptr};

  int out[2];
  // Close-on-exec drops both original ends in the daemon; the dup2 copies on 1 and 2 stay open.
  // With the parent's write end closed too, the reader sees end of file once the last writer is
  // gone.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

DaemonProcess::~DaemonProcess() {
  // A status already collected means the pid was reaped and may belong to another process by now.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void DaemonProcess::readOutput(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      ended_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

bool DaemonProcess::nextLine(std::string& line, int timeoutMs) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered lines are searched before the end flag is tested, so lines left after the daemon
    // exits are still handed out. A last piece without a line break is not.
    const size_t eol = output_.find('\n', taken_);
    if (eol != std::string::npos) {
      line = output_.substr(taken_, eol - taken_);
      taken_ = eol + 1;
      return true;
    }
    if (ended_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

namespace {

// "[2026-01-01 02:00:00] [daemon] ..." without its first 22 bytes.
std::string withoutStamp(const std::string& line) {
  return line.size() > 22 && line[0] == '[' && line[20] == ']' ? line.substr(22) : line;
}

}  // namespace

// The timeout applies to each line anew, not to the whole call.
std::vector<std::string> DaemonProcess::takeLines(size_t count, int timeoutMs) {
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < count && nextLine(line, timeoutMs)) lines.push_back(withoutStamp(line));
  return lines;
}

std::string DaemonProcess::skipTo(std::string_view prefix, int timeoutMs) {
  std::string line;
  while (nextLine(line, timeoutMs)) {
    if (withoutStamp(line).starts_with(prefix)) return line;
  }
  return "";
}

void DaemonProcess::signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

int DaemonProcess::waitExit(int timeoutMs) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Kept because a child can be reaped only once; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string DaemonProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace ostrel::testing
