/*
 * Runs child programs for tests and collects their output and exit status. runProcess prepares the
 * arguments and environment, forks, feeds standard input, then polls both output pipes until they
 * close or the deadline passes, and finally reaps the child. runOstrel goes through it with the
 * binary's path put in front. LiveProcess instead holds an idle child for the lifetime of an
 * object.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

extern char** environ;

namespace ostrel::testing {

namespace {

// The monotonic clock keeps a change of the wall clock from stretching or cutting a timeout.
double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first "=", so "A=b=c" is the name "A" with the value "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both `unset` and `set` ends up set.
  for (const auto& k : unset) env.erase(k);
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC closes the original pipe ends at execve, while the dup2 copies on 0, 1 and 2 stay
  // open. Without it the program would hold the write end of its own input pipe and never see the
  // end of input.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    return result;
  }
  // envStrings and args own the bytes that envp and cargv point into, so they must stay alive and
  // unchanged until the execve.
  std::vector<std::string> envStrings = buildEnvironment(options.env, options.unsetEnv);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.stdinText) {
      dup2(inPipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // A failed chdir and a failed execve both end in status 127, the shell's code for a command
    // not found.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never meet end of file and the loop
  // below would run into the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (options.stdinText) {
    // If the child exits without reading its input, write then fails and ends the loop instead of
    // killing the test process. The setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);
    const std::string& in = *options.stdinText;
    size_t off = 0;
    while (off < in.size()) {
      ssize_t n = write(inPipe[1], in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // With no input text this end is simply unused; otherwise closing it tells the child that its
  // input is over.
  close(inPipe[1]);

  const double deadline = nowSeconds() + options.timeoutSeconds;
  bool outOpen = true, errOpen = true, killed = false;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Recomputed each round, so the limit covers the whole reading phase and not each wait. Less
    // than a millisecond left truncates to 0 and counts as expired.
    int remaining = static_cast<int>((deadline - nowSeconds()) * 1000);
    if (remaining <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = poll(fds, 2, remaining);
    if (r < 0) continue;
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? outOpen : errOpen;
      // A drained pipe without writers reports POLLHUP, perhaps without POLLIN, so any event leads
      // to the read, which returns 0 and marks the stream closed.
      if (!open || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  if (killed) result.err += "\n[test harness: killed after timeout]\n";
  return result;
}

LiveProcess::LiveProcess() {
  pid_ = fork();
  if (pid_ == 0) {
    pause();
    _exit(0);
  }
}

LiveProcess::~LiveProcess() {
  kill(pid_, SIGKILL);
  // Reaping matters here: a zombie would keep the pid in use, and kill(pid, 0) would still succeed
  // on it.
  waitpid(pid_, nullptr, 0);
}

std::string ostrelBinary() { return OSTREL_BINARY; }

ProcessResult runOstrel(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{ostrelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

std::string withoutLogStamps(const std::string& out) {
  // The multiline flag lets "^" match after each newline, not just at the start of the text.
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )", std::regex::multiline);
  return std::regex_replace(out, stamp, "");
}

}  // namespace ostrel::testing
