/*
 * Keeps idle libcurl handles so that later requests can reuse their connections. create
 * initialises libcurl, checks its version and sets up the share object; borrow hands out the
 * freshest idle handle or a new one, and the lease's destructor returns it through giveBack.
 * mutex_ guards only the idle list, while shareLocks_ serve libcurl's callbacks. The pool must
 * outlive its leases, since they point back to it.
 */
#include "cloud/curl_pool.h"

#include <optional>
#include <string>

namespace ostrel {
namespace {

// The oldest libcurl that takes every option a request sets
// (CURLOPT_PROTOCOLS_STR, 7.85.0). The one loaded at run time can be older
// than the headers built against (macOS's own is 7.79 on macOS 12).
constexpr unsigned kMinCurlVersion = 0x075500;
// The same version as the number above, whose bytes 0x07, 0x55 and 0x00 are 7, 85 and 0; change
// both together.
constexpr const char* kMinCurlVersionText = "7.85.0";

// The static makes the first call initialise libcurl exactly once, even with several threads;
// later calls get the same stored code.
CURLcode globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

CurlPool::CurlPool(size_t maxIdle, std::chrono::steady_clock::duration maxIdleAge)
    : maxIdle_(maxIdle), maxIdleAge_(maxIdleAge) {}

Result<std::unique_ptr<CurlPool>> CurlPool::create(size_t maxIdle,
                                                   std::chrono::steady_clock::duration maxIdleAge) {
  if (CURLcode code = globalInit(); code != CURLE_OK) {
    return std::unexpected(
        Error(std::string("初始化 HTTP 客户端失败: ") + curl_easy_strerror(code)));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kMinCurlVersion) {
    return std::unexpected(Error(std::string("初始化 HTTP 客户端失败: libcurl ") +
                                 (info != nullptr ? info->version : "?") + " 太旧，需要 " +
                                 kMinCurlVersionText + " 或更新的版本"));
  }
  std::unique_ptr<CurlPool> pool(new CurlPool(maxIdle, maxIdleAge));
  // Stored in the pool at once, so an early return below frees it through the destructor.
  pool->share_ = curl_share_init();
  if (pool->share_ == nullptr)
    return std::unexpected(Error("初始化 HTTP 客户端失败: curl_share_init"));
  CURLSH* sh = pool->share_;
  // The callbacks receive the pool's address, which stays valid because the pool lives on the heap
  // and cannot be copied or moved.
  bool set = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlPool::lockShare) == CURLSHE_OK &&
             curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlockShare) == CURLSHE_OK &&
             curl_share_setopt(sh, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
             curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
             curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!set) return std::unexpected(Error("初始化 HTTP 客户端失败: curl_share_setopt"));
  return pool;
}

CurlPool::~CurlPool() {
  // Every handle must let go of the share before the share goes.
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

std::optional<CurlPool::Lease> CurlPool::borrow() {
  std::vector<Idle> expired;
  EasyHandle handle;
  {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    // Expired handles are only moved out here, because closing a connection may take time and
    // would hold up other threads.
    std::erase_if(idle_, [&](Idle& i) {
      if (now - i.since < maxIdleAge_) return false;
      expired.push_back(std::move(i));
      return true;
    });
    // Taking the newest from the back lets surplus handles at the front grow old and expire.
    if (!idle_.empty()) {
      handle = std::move(idle_.back().handle);
      idle_.pop_back();
    }
  }
  expired.clear();  // closes their connections outside the lock
  if (!handle) handle.reset(curl_easy_init());
  if (!handle) return std::nullopt;
  return Lease(*this, std::move(handle));
}

void CurlPool::giveBack(EasyHandle handle) {
  std::unique_lock lock(mutex_);
  // With maxIdle_ 0 nothing is ever kept, and each request opens its own connection.
  if (idle_.size() >= maxIdle_) {
    lock.unlock();
    return;  // the handle and its connection are closed here
  }
  idle_.push_back(Idle{std::move(handle), std::chrono::steady_clock::now()});
}

void CurlPool::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // One mutex per kind of data, so DNS lookups and TLS sessions do not block each other. The lock
  // is exclusive even when libcurl asks only for shared access.
  static_cast<CurlPool*>(user)->shareLocks_[data].lock();
}

void CurlPool::unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlPool*>(user)->shareLocks_[data].unlock();
}

}  // namespace ostrel
