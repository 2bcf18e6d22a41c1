#pragma once

// The COS test server (tests/cos_server/) as a test fixture.
//
//   ostrel::testing::CosServer cos;   // starts it: free port, fresh data dir
//   ASSERT_TRUE(cos.ok());
//   Config cfg = cos.config();        // a [cos] table pointing at it
//
//   // The real binary: HTTPS_PROXY and SSL_CERT_FILE set, other proxy
//   // variables removed.
//   ProcessOptions po;
//   cos.applyTo(po);
//   auto result = runOstrel({}, po);
//
//   // This process (createCOSClient and friends), until `env` goes out of scope:
//   auto env = cos.useInProcess();
//
//   cos.failNext("PUT", 2);               // the next two PUTs get 500 InternalError
//   cos.readObject("backup/x.tar.zst");   // what was stored, byte for byte
//   cos.requests("DELETE");               // what the server saw
//
// The server checks every request's signature against secretKey(), which is
// random per server: search outputs for it to prove it never leaks. The
// server is stopped (and its data dir removed) in the destructor. Starting
// one takes about 0.3 s.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::testing {

// One request the server saw, from its request log, in arrival order of
// completion.
struct CosRequestRecord {
  std::string method;     // GET, PUT, DELETE, HEAD, or CONNECT for a proxy tunnel
  int status = 0;         // 0: no answer was sent (reset, body cut short)
  std::string key;        // object key ("" for bucket requests); CONNECT: "host:443"
  std::string query;      // the raw query string
  std::string note;       // "fault=error", "fault=reset", "fault=delay", "tls failed: ...", ...
  int64_t startedNs = 0;  // the server's monotonic clock when the request line arrived
  int64_t endedNs = 0;    // ... and when the request was logged (before its answer went out)
};

// One health-check ping the server answered (requests to the host
// kPingHost, through the same proxy), in arrival order.
struct PingRecord {
  std::string method;  // GET or POST
  std::string path;    // "/<path>" as sent
  std::string body;
};

// Requests to this host are pings; CONNECT to kDownHost is refused, like a
// server that is down.
inline constexpr const char* kPingHost = "hc-ping.test";
inline constexpr const char* kDownHost = "hc-down.test";

struct CosServerOptions {
  std::string bucket = "ostrel-test-1250000000";
  std::string region = "ap-guangzhou";
  std::string secretId = "AKIDostrelTestSecretId";
  std::string secretKey;  // empty: a random key for this server
};

// Sets and unsets environment variables for its scope, restoring the old values.
class ScopedEnv {
 public:
  ScopedEnv(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset);
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&& other) noexcept;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class CosServer {
 public:
  explicit CosServer(CosServerOptions options = {});
  ~CosServer();
  CosServer(const CosServer&) = delete;
  CosServer& operator=(const CosServer&) = delete;

  // Whether the server is up (a failed start also fails the current test).
  bool ok() const { return port_ > 0; }

  int port() const { return port_; }
  const std::string& dataDir() const { return dir_.path(); }
  std::string caFile() const { return dir_ / "ca.pem"; }
  std::string proxyUrl() const;  // "http://127.0.0.1:PORT"
  std::string host() const;      // "<bucket>.cos.<region>.myqcloud.com"
  const std::string& bucket() const { return options_.bucket; }
  const std::string& region() const { return options_.region; }
  const std::string& secretId() const { return options_.secretId; }
  const std::string& secretKey() const { return options_.secretKey; }

  // A configuration whose [cos] table points at this server: its credentials,
  // bucket and region, prefix "backup/", keep_days 7. The [backup] table is empty.
  Config config() const;

  // For a child process: HTTPS_PROXY=proxyUrl() and SSL_CERT_FILE=caFile() to
  // set, and the other proxy and trust-store variables (both letter cases) to
  // remove.
  std::map<std::string, std::string> env() const;
  static std::vector<std::string> envToUnset();
  void applyTo(ProcessOptions& options) const;
  // The same for this process, for the scope of the returned object.
  [[nodiscard]] ScopedEnv useInProcess() const;

  // Stored objects. Keys are the exact COS keys ("backup/backup-....tar.zst").
  std::string objectPath(const std::string& key) const;
  std::optional<std::string> readObject(const std::string& key) const;
  bool hasObject(const std::string& key) const;
  std::vector<std::string> keys() const;  // every key, in byte order
  // Writes one object straight into the store.
  void putObject(const std::string& key, std::string_view content) const;
  // Many objects at once through the server (thousands in well under a second).
  void seedKeys(const std::vector<std::string>& keys, std::string_view content = "") const;

  // Faults for the next `count` requests of `method` ("GET", "PUT", "DELETE", "HEAD"),
  // applied after the signature check:
  // answer `status` with a COS error document (`key`, when given: only
  // requests for that object);
  void failNext(const std::string& method, int count = 1, int status = 500,
                const std::string& key = "") const;
  // the same for Upload Part requests of one part number only;
  void failPartNext(int partNumber, int count = 1, int status = 500) const;
  // flip one byte of the body before storing it and answer 200 with the
  // damaged bytes' CRC (for a POST: Complete damages the assembled object);
  // partNumber, when given, limits it to that part's Upload Part requests;
  void damageNext(const std::string& method, int count = 1,
                  std::optional<int> partNumber = std::nullopt) const;
  // reset the connection: in the request body after `afterBytes` (default: half),
  // or, for requests without a body, halfway through the response body;
  void resetNext(const std::string& method, int count = 1,
                 std::optional<int64_t> afterBytes = std::nullopt) const;
  // GET Object of `key` only (the listing is spared): the connection ends
  // after `afterBytes` of the body, every byte before it delivered;
  void dropGetNext(const std::string& key, int64_t afterBytes, int count = 1) const;
  // the object's middle byte is flipped on the way out, the CRC header kept;
  void damageGetNext(const std::string& key, int count = 1) const;
  // GET Object of `key` only: wait `delay` before the response headers;
  void delayGetNext(const std::string& key, absl::Duration delay, int count = 1) const;
  // take the whole request (a PUT is stored), then wait `delay` before answering;
  // `withParam`, when given, limits it to requests whose query names that
  // parameter ("uploadId" with "POST": Complete Multipart Upload).
  void delayHeadersNext(const std::string& method, absl::Duration delay, int count = 1,
                        const std::string& withParam = "") const;
  // take `afterBytes` of the request body, then read and send nothing until
  // the client closes the connection (a middlebox that stops reading);
  // `key`, when given, limits it to requests for that object.
  void stallNext(const std::string& method, int count = 1, int64_t afterBytes = 0,
                 const std::string& key = "") const;
  // take the whole request, then end the connection unanswered (a server that
  // closes a kept-alive connection as a request comes in); `withParam` as above.
  void closeNext(const std::string& method, int count = 1, const std::string& withParam = "") const;
  // Flips the stored object's middle byte while GET and HEAD keep answering
  // the CRC-64 it had, as decay on the storage side would.
  void damageStored(const std::string& key) const;
  // The page-th listing request (GET Bucket) from now on fails with `status`.
  void failListingPage(int page, int status = 500) const;
  // Every COS request waits this long before it is handled.
  void setLatency(absl::Duration perRequest) const;
  // Truncated listing pages come without NextMarker.
  void omitNextMarker(bool on = true) const;
  // A single PUT larger than this is refused with 400 EntityTooLarge (default 5 GiB).
  void setMaxSinglePut(int64_t bytes) const;
  // The multipart uploads in progress (List Multipart Uploads): their keys.
  std::vector<std::string> multipartUploads() const;
  // Drops all faults, the latency, omitNextMarker and the single PUT limit.
  void clearControls() const;

  // Every request handled so far (tunnels included), after waiting up to 3 s
  // for requests still being handled.
  std::vector<CosRequestRecord> requests() const;
  std::vector<CosRequestRecord> requests(const std::string& method) const;
  // Every health-check ping so far (after waiting as requests() does).
  std::vector<PingRecord> pings() const;
  // The server's own output (start-up lines and any Python error).
  std::string serverLog() const;

 private:
  void start();
  void stop();
  std::string control(const std::string& pathAndQuery, const std::string& body = "") const;

  CosServerOptions options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Percent-encoding for control queries: every byte except letters, digits and "-_.~".
std::string percentEncode(std::string_view text);

}  // namespace ostrel::testing
