#pragma once

#include <memory>

namespace ostrel {

// Keeps the machine from idle sleep while it lives: held for the whole of a
// backup run, so that a laptop left alone does not fall asleep in the middle
// of an upload. On macOS a power assertion; elsewhere nothing. Failing to
// take it is not an error: the run goes on as it would without it.
class StayAwake {
 public:
  StayAwake();
  ~StayAwake();
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;  // null when nothing is held
};

}  // namespace ostrel
