#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cos_client.h"
#include "cloud/http_transport.h"
#include "core/config.h"
#include "core/error.h"

namespace ostrel {

// One request to the bucket endpoint.
struct CosRequest {
  std::string method;
  std::string key;  // the object key; empty for bucket requests
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  BodyReader* body = nullptr;                              // PUT and POST
  int64_t contentLength = 0;
  std::string contentType;  // sent when not empty (unsigned)
  RequestLimits limits;     // see HttpRequest
  std::string range;        // the Range header, sent when not empty (unsigned)
  BodyWriter* response = nullptr;  // GET: a 2xx answer's body goes here, not into HttpResponse
};

// The request-signing layer over the HTTPS transport, bound to one bucket.
// It holds the credentials; nothing it returns contains the secret key or a
// signature.
class CosTransport {
 public:
  // Fails with "构造 Bucket URL 失败: %w" or "构造 Service URL 失败: %w" when a
  // name holds a character a host may not.
  static Result<std::unique_ptr<CosTransport>> create(const CosConfig& cos,
                                                      const TransportSettings& settings);

  const std::string& bucketEndpoint() const { return bucketEndpoint_; }
  const std::string& serviceEndpoint() const { return serviceEndpoint_; }

  // Signs and sends; an answer other than 2xx becomes an error that says what
  // COS said (status, code, message, request id), of kind NotFound for 404
  // and CosRefused for every other status.
  Result<HttpResponse> send(const CosRequest& request) const;

 private:
  CosTransport() = default;

  std::string bucketHost_;
  std::string bucketEndpoint_;
  std::string serviceEndpoint_;
  std::string secretId_;
  std::string secretKey_;
  std::unique_ptr<HttpTransport> http_;
};

// createCOSClient with other transport limits, for tests that must not wait
// a minute for a time limit.
Result<std::shared_ptr<CosClient>> createCOSClientWithSettings(const Config& cfg,
                                                               const TransportSettings& settings);

}  // namespace ostrel
