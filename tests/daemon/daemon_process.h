#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::testing {

// Where libfaketime lives, or empty when it is not installed.
std::string fakeTimeLibrary();

// The real binary started with --daemon in `cwd`, its wall clock starting at
// `fakeStart` (local time of `tz`, "YYYY-MM-DD HH:MM:SS") through libfaketime,
// its output read as it comes; `env` adds to the environment or, with an
// empty value, takes a variable out. The process is killed if still running
// when the object goes.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& cwd, const std::string& fakeStart, const std::string& tz,
                const std::map<std::string, std::string>& env = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next `count` output lines after those already taken, each without
  // its time stamp ("[level] message"); fewer when the time runs out or the
  // output ends.
  std::vector<std::string> takeLines(size_t count, int timeoutMs = 20000);

  // Skips lines until one starts with `prefix`; returns it whole, time stamp
  // included, or empty when the time runs out or the output ends.
  std::string skipTo(std::string_view prefix, int timeoutMs = 20000);

  void signal(int sig);

  // The exit status (128 + signal when killed), or -1 on timeout.
  int waitExit(int timeoutMs = 20000);

  // Everything written so far.
  std::string output();

 private:
  bool nextLine(std::string& line, int timeoutMs);
  void readOutput(int fd);

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  size_t taken_ = 0;  // bytes of output_ already handed out as lines
  bool ended_ = false;
};

}  // namespace ostrel::testing
