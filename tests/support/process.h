#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal when killed
};

struct ProcessOptions {
  std::string cwd;                         // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::optional<std::string> stdinText;    // piped in; nullopt: /dev/null
  int timeoutSeconds = 60;                 // killed with SIGKILL after this
};

// This process's environment with `unset` removed and `set` added or
// replaced, as "NAME=value" entries for execve.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset);

// Runs a program (argv[0] is the path) to its end and captures its output.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The program's output with the "[YYYY-MM-DD HH:MM:SS] " stamp taken off
// the start of every log line.
std::string withoutLogStamps(const std::string& out);

// Runs the ostrel binary under test with the given arguments.
ProcessResult runOstrel(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A child process that stays alive until the object goes: the owner of a
// lock file, for one.
class LiveProcess {
 public:
  LiveProcess();
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The path of the ostrel binary under test.
std::string ostrelBinary();

}  // namespace ostrel::testing
