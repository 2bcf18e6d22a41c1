#pragma once

#include <string>

#include "crypto/byte_sink.h"

namespace ostrel::testing {

// Collects what is written, for tests of the streams.
struct StringSink final : ByteSink {
  std::string data;
  int closes = 0;
  Status write(std::span<const char> bytes) override {
    data.append(bytes.data(), bytes.size());
    return ok();
  }
  Status close() override {
    ++closes;
    return ok();
  }
};

}  // namespace ostrel::testing
