#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel {

// Threads started together and waited for together: the destructor waits
// for every thread still running, so that no way out of a scope leaves one
// behind. A thread the system refuses to start is reported, never thrown,
// and the threads already started run on.
// (std::jthread is not in libc++ 16, Xcode 15's standard library.)
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Runs `fn` on a new thread; the system's error when it could not start
  // one (`fn` then does not run).
  std::error_code start(std::function<void()> fn);

  // Waits for every thread started so far.
  void join();

  // How many threads were started since the last join.
  size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace ostrel
