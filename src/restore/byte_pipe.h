#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace ostrel {

// Hands chunks of bytes from one producer thread to one consumer thread,
// holding at most about `capacity` bytes: the producer waits while it is
// full (one chunk always fits). The producer ends the stream with close(); the consumer may stop
// early with abandon(), after which the producer's pushes fail.
class BytePipe {
 public:
  explicit BytePipe(size_t capacity) : capacity_(capacity) {}
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Waits for room. False when the consumer has abandoned the stream.
  bool push(std::string chunk);
  // Ends the stream after the chunks already pushed; with an error, the
  // consumer gets it in place of the end. Later pushes are dropped.
  void close(std::optional<Error> error = std::nullopt);

  // The next chunk, waiting for one; nothing at the end of the stream, or
  // the error it was closed with ("已停止" once abandoned).
  Result<std::optional<std::string>> pop();
  // The same for a consumer that reads the chunk where it lies: the chunk is
  // kept in `held` (the consumer's, until its next call) and seen through the
  // span, empty at the end of the stream.
  Result<std::span<const char>> popInto(std::string& held);
  // The consumer will read no more: drops what is queued and wakes both
  // sides (a consumer waiting in pop() gets "已停止").
  void abandon();

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  size_t held_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  std::optional<Error> error_;
};

}  // namespace ostrel
