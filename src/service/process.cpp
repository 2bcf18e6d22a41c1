#include "service/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/text.h"

extern char** environ;

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// A started child, waited for when it goes out of scope so that no way out
// of runCommand leaves it unreaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) (void)wait();
  }

  // The raw wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // The raw wait status once the child has ended, or nothing when it still
  // runs at `deadline`. There is no portable wait with a limit: the child is
  // looked at in growing steps of at most 50 ms.
  std::optional<int> waitUntil(Deadline deadline) {
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        pid_ = -1;
        return status;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }

  // Ends the child at once and reaps it.
  void kill() {
    (void)::kill(pid_, SIGKILL);
    (void)wait();
  }

 private:
  pid_t pid_;
};

// The two ends of a pipe whose read end this process keeps.
struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Other children started meanwhile must not inherit either end.
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe"));
#else
  if (::pipe(fds) != 0) return std::unexpected(systemError("pipe"));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn file actions and attributes, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void setOutput(SpawnSetup& setup, int target, ChildOutput mode, const std::optional<Pipe>& pipe) {
  switch (mode) {
    case ChildOutput::Inherit:
      break;
    case ChildOutput::Discard:
      ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", O_WRONLY, 0);
      break;
    case ChildOutput::Capture:
      ::posix_spawn_file_actions_adddup2(setup.actions(), pipe->write.get(), target);
      break;
  }
}

// Reads both captured streams to their end without letting either pipe fill
// up and stall the child.
// With a deadline, stops there: false when the streams were still open.
bool drain(std::optional<Pipe>& out, std::optional<Pipe>& err, CommandOutput& result,
           std::optional<Deadline> deadline) {
  struct Stream {
    Fd* fd;
    std::string* text;
  };
  std::vector<Stream> open;
  if (out) open.push_back({&out->read, &result.Stdout});
  if (err) open.push_back({&err->read, &result.Stderr});
  char buf[4096];
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const Stream& s : open) fds.push_back({s.fd->get(), POLLIN, 0});
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      waitMs = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Closing the read ends lets a child blocked on a full pipe go on (it
      // gets EPIPE) so that the wait below cannot hang.
      for (const Stream& s : open) s.fd->reset();
      return true;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(open[i].fd->get(), buf, sizeof buf);
      if (n > 0) {
        open[i].text->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i].fd->reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return true;
}

Status statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return ok();
    return std::unexpected(Error("exit status " + std::to_string(WEXITSTATUS(status))));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return std::unexpected(
        Error(std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)).c_str())));
  }
  return std::unexpected(Error("unknown wait status " + std::to_string(status)));
}

}  // namespace

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    // An empty element means the working directory, as in the shells.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

Result<CommandOutput> runCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(Error("exec: no command"));
  // A name holding "/" is run as it is; the system says why it cannot be.
  const bool path = argv[0].find('/') != std::string::npos;
  const std::string program = path ? argv[0] : lookPath(argv[0]);
  if (program.empty()) {
    return std::unexpected(Error("exec: \"" + argv[0] + "\": executable file not found in $PATH"));
  }

  std::optional<Pipe> outPipe, errPipe;
  if (options.Stdout == ChildOutput::Capture) outPipe = OSTREL_TRY(makePipe());
  if (options.Stderr == ChildOutput::Capture) errPipe = OSTREL_TRY(makePipe());

  SpawnSetup setup;
  if (!options.InheritStdin) {
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  setOutput(setup, STDOUT_FILENO, options.Stdout, outPipe);
  setOutput(setup, STDERR_FILENO, options.Stderr, errPipe);

  // This program ignores SIGPIPE and may block signals in its threads; the
  // child gets the defaults back.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigemptyset(&empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  ::posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (options.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  ::posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) {
    std::string reason = std::strerror(rc);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    return std::unexpected(Error("fork/exec " + argv[0] + ": " + reason));
  }
  Child child(pid);

  // Only the child keeps the write ends; the reads below end when it closes them.
  if (outPipe) outPipe->write.reset();
  if (errPipe) errPipe->write.reset();
  CommandOutput result;
  std::optional<Deadline> deadline;
  if (options.Timeout > absl::ZeroDuration()) {
    deadline = Clock::now() + absl::ToChronoNanoseconds(options.Timeout);
  }
  std::optional<int> status;
  if (drain(outPipe, errPipe, result, deadline)) {
    status = deadline ? child.waitUntil(*deadline) : child.wait();
  }
  if (!status) {
    child.kill();
    return std::unexpected(
        Error("timed out after " + formatDurationText(options.Timeout) + ": killed",
              ErrorKind::TimedOut));
  }
  OSTREL_TRY(statusError(*status));
  return result;
}

}  // namespace ostrel
