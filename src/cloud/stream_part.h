#pragma once

// One part of an upload made while the archive is written: its bytes held
// in memory, or in a file of its own (spooled) where parts are too large for
// the memory budget, from its first byte until COS has it. Every attempt
// sends it again from there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "cloud/body.h"
#include "core/error.h"
#include "core/fs.h"

namespace ostrel {

class StreamPart {
 public:
  // A part of up to `capacity` bytes in memory, taken whole at once.
  static StreamPart inMemory(int64_t number, int64_t capacity);
  // A part filled into a new file in `dir`, only the owner's (0600), made
  // for it alone (a file of its name already there fails it).
  static Result<StreamPart> spooled(int64_t number, const std::string& dir);

  StreamPart(StreamPart&& other) noexcept;
  StreamPart& operator=(StreamPart&& other) noexcept;
  StreamPart(const StreamPart&) = delete;
  StreamPart& operator=(const StreamPart&) = delete;
  // A spooled part's file is removed with it.
  ~StreamPart() { removeFile(); }

  int64_t number() const { return number_; }
  int64_t size() const { return size_; }
  bool isSpooled() const { return fd_.valid(); }

  Status append(std::span<const char> data);

  // A body over the part's bytes, rewound for each attempt. What it reads is
  // added to `uploaded` beyond `counted`, the most any earlier attempt has
  // read, so that a retry does not count twice. The part outlives it.
  std::unique_ptr<BodyReader> body(std::atomic<int64_t>& uploaded, int64_t& counted) const;

  // The name of part `number`'s file in its directory.
  static std::string spoolName(int64_t number);

 private:
  explicit StreamPart(int64_t number) : number_(number) {}
  void removeFile() noexcept;

  int64_t number_ = 0;
  int64_t size_ = 0;
  std::string bytes_;  // in memory
  Fd fd_;              // spooled
  std::string path_;
};

}  // namespace ostrel
