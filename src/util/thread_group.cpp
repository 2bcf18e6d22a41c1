/*
 * Keeps the started threads in a vector until join has waited for each and emptied it, after which
 * the group can start more.
 */
#include "util/thread_group.h"

#include <utility>

namespace ostrel {

std::error_code ThreadGroup::start(std::function<void()> fn) {
  try {
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back(std::move(fn));
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

void ThreadGroup::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace ostrel
