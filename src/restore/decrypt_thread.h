#pragma once

#include <atomic>
#include <thread>

#include "crypto/age_header.h"
#include "restore/byte_pipe.h"

namespace ostrel {

// The stage between the download and the Zstandard decoder for an
// encrypted backup: the age file that arrives through `ciphertext`, its
// plaintext into plain(), each chunk only once authenticated. A fault in
// the file waits for the rest of the download, whose verdict (its CRC)
// then comes first. Destroying the stage stops it and waits for it.
class DecryptThread {
 public:
  DecryptThread(BytePipe& ciphertext, AgeKeys keys);
  DecryptThread(const DecryptThread&) = delete;
  DecryptThread& operator=(const DecryptThread&) = delete;
  ~DecryptThread();

  BytePipe& plain() { return plain_; }

 private:
  void run(AgeKeys keys);

  BytePipe& ciphertext_;
  BytePipe plain_;
  std::thread thread_;
};

}  // namespace ostrel
