#include "restore/byte_pipe.h"

#include <utility>

namespace ostrel {

bool BytePipe::push(std::string chunk) {
  std::unique_lock lock(mutex_);
  // One chunk always fits, however big, so that a large one cannot wait forever.
  if (held_ >= capacity_) {
    changed_.wait(lock, [&] { return abandoned_ || closed_ || held_ <= capacity_ / 2; });
  }
  if (abandoned_) return false;
  if (closed_) return true;
  held_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

void BytePipe::close(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  // The first close decides how the stream ends; a later error is ignored.
  if (closed_) return;
  closed_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

Result<std::optional<std::string>> BytePipe::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !chunks_.empty() || closed_ || abandoned_; });
  if (abandoned_) return std::unexpected(Error("已停止"));
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    held_ -= chunk.size();
    // A full pipe takes new chunks again once half of it is free, not after
    // every chunk taken: fewer hand-overs between the threads.
    if (held_ <= capacity_ / 2) changed_.notify_all();
    return std::optional<std::string>(std::move(chunk));
  }
  if (error_) return std::unexpected(*error_);
  return std::optional<std::string>();
}

Result<std::span<const char>> BytePipe::popInto(std::string& held) {
  auto chunk = pop();
  if (!chunk) return std::unexpected(chunk.error());
  if (!*chunk) return std::span<const char>();
  held = std::move(**chunk);
  return std::span<const char>(held);
}

void BytePipe::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  chunks_.clear();
  held_ = 0;
  changed_.notify_all();
}

}  // namespace ostrel
