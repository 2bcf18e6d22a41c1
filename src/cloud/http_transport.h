#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cloud/body.h"
#include "cloud/request_limits.h"
#include "core/error.h"

namespace ostrel {

class CurlPool;

// Limits of the HTTPS transport. The defaults are the program's; tests make
// the waits shorter.
struct TransportSettings {
  size_t maxIdleConns = 100;
  size_t maxIdleConnsPerHost = 10;
  absl::Duration idleConnTimeout = absl::Seconds(90);
  absl::Duration tlsHandshakeTimeout = absl::Seconds(10);
  absl::Duration responseHeaderTimeout = absl::Seconds(60);
  absl::Duration expectContinueTimeout = absl::Seconds(1);
  // The whole of one request, from the name lookup to the last byte of the
  // answer; zero: no limit.
  absl::Duration requestTimeout = absl::ZeroDuration();
  // An attempt during which no byte moves either way for this long fails
  // (the wait for the response headers has its own limit above).
  absl::Duration stallTimeout = absl::Seconds(60);
  // http:// URLs are sent too, in the clear. Only for a health-check webhook
  // that the user configured as http://; everything else is HTTPS only.
  bool allowPlainHttp = false;
};

struct HttpRequest {
  std::string method;                // GET, PUT, POST, DELETE or HEAD
  std::string url;                   // https URL (or http, see allowPlainHttp), percent-encoded
  std::vector<std::string> headers;  // "Name: value", sent as given
  BodyReader* body = nullptr;        // PUT, POST: read to its end, exactly contentLength bytes
  int64_t contentLength = 0;
  // Ended at once, with an error of kind Cancelled, when limits.cancel is
  // cancelled; limits.timeout, when set, bounds the whole request.
  RequestLimits limits;
  BodyWriter* response = nullptr;  // GET: a 2xx answer's body goes here as it arrives
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string requestId;                 // the x-cos-request-id header, when sent
  std::string etag;                      // the ETag header, when sent
  std::optional<std::string> crc64ecma;  // the x-cos-hash-crc64ecma header, when sent
  // Empty when the request streamed its body into HttpRequest::response.
};

// An HTTPS client over libcurl with a pool of kept-alive connections, safe
// for several threads at once. Proxies come from the standard environment
// variables; TLS peers are always verified, against SSL_CERT_FILE /
// SSL_CERT_DIR when set, else the system's trust store. Error texts hold no
// header values, so a signature never reaches them.
class HttpTransport {
 public:
  static Result<std::unique_ptr<HttpTransport>> create(const TransportSettings& settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request and returns the answer whatever its status; fails when
  // no complete answer came, when nothing moved for the stall limit or the
  // request took longer than its limit, when it was cancelled, and for a PUT whose body was not
  // read to its announced end.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  HttpTransport(const TransportSettings& settings, std::unique_ptr<CurlPool> pool);
  TransportSettings settings_;
  std::unique_ptr<CurlPool> pool_;
};

}  // namespace ostrel
