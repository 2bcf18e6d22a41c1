#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace ostrel {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// The connection pool of one HTTP client.
//
// libcurl keeps a connection cache in every easy handle and cannot share one
// cache between threads that run at the same time. So the pool keeps idle
// easy handles, each with its live connection: a request borrows one (or a
// new one), and gives it back when done, so the next request on any thread
// reuses the connection. DNS answers and TLS sessions are shared between all
// handles through a share object guarded by locks.
class CurlPool {
 public:
  // maxIdle: the most handles (and so connections) kept idle; maxIdleAge: how
  // long an idle one may wait before it is closed.
  static Result<std::unique_ptr<CurlPool>> create(size_t maxIdle,
                                                  std::chrono::steady_clock::duration maxIdleAge);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // A handle on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(CurlPool& pool, EasyHandle handle) : pool_(&pool), handle_(std::move(handle)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (handle_) pool_->giveBack(std::move(handle_));
    }
    CURL* get() const { return handle_.get(); }

   private:
    CurlPool* pool_;
    EasyHandle handle_;
  };

  // An idle handle, or a new one; nullopt only when libcurl cannot make one.
  std::optional<Lease> borrow();
  CURLSH* share() const { return share_; }

 private:
  CurlPool(size_t maxIdle, std::chrono::steady_clock::duration maxIdleAge);
  void giveBack(EasyHandle handle);
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlockShare(CURL*, curl_lock_data data, void* user);

  struct Idle {
    EasyHandle handle;
    std::chrono::steady_clock::time_point since;
  };

  size_t maxIdle_;
  std::chrono::steady_clock::duration maxIdleAge_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  CURLSH* share_ = nullptr;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // most recently used last
};

}  // namespace ostrel
