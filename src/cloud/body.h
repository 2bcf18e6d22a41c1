#pragma once

// How a request body is read and a downloaded body handed on: the contracts
// between the HTTPS transport, the COS client and the bodies stacked on them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace ostrel {

// Where a request body comes from. The transport calls read() from the
// thread that sends the request, one call at a time, until it reports the end.
class BodyReader {
 public:
  struct Chunk {
    size_t n = 0;      // bytes placed into the buffer
    bool eof = false;  // the end of the data was reached (n may still be > 0)
  };
  virtual ~BodyReader() = default;
  virtual Result<Chunk> read(char* buf, size_t len) = 0;
  // Goes back to the first byte, so that the body can be sent once more
  // (the transport does when a kept-alive connection turned out closed as
  // the request went out); false when this body cannot.
  virtual bool rewind() { return false; }
};

// What a GET Object answer says about its body, before the body.
struct ObjectHead {
  long Status = 0;                       // 200, or 206 for a ranged answer
  int64_t ContentLength = -1;            // bytes of this answer's body; -1 when not sent
  std::string ContentRange;              // "bytes 100-199/1000" on a 206; empty otherwise
  std::string ETag;                      // as sent, quotes included; may be empty
  std::optional<std::string> Crc64ecma;  // x-cos-hash-crc64ecma: the whole object's CRC
};

// Where a downloaded body goes. The transport calls it on the thread that
// sends the request: start() once when a successful answer's headers are in
// (also for an empty body), then write() with the body's bytes in order. An
// error from either ends the request.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Status start(const ObjectHead& head) = 0;
  virtual Status write(std::span<const char> data) = 0;
};

}  // namespace ostrel
