#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/body.h"
#include "cloud/cos_types.h"
#include "cloud/request_limits.h"
#include "core/config.h"
#include "core/error.h"

namespace ostrel {

class CosTransport;
struct TransportSettings;

// A client bound to one bucket. Safe to use from several threads at once
// (they share its pool of kept-alive connections); nothing in it changes
// after it is made. Requests have no overall deadline unless `limits` give
// one; an attempt fails when no byte moves for a minute, and at once when
// the token in its `limits` is cancelled.
//
// Error texts never hold the secret key or a signature. They read
//   "COS 返回 403 SignatureDoesNotMatch: <COS's message> (RequestId: <id>)"
// when COS answered with an error, and
//   "请求 COS 失败: <reason>"
// when no answer came (network, TLS, proxy, time limits, the request body).
class CosClient {
 public:
  ~CosClient();
  CosClient(const CosClient&) = delete;
  CosClient& operator=(const CosClient&) = delete;

  // GET Bucket.
  Result<ListObjectsResult> listObjects(const ListObjectsOptions& options,
                                        const RequestLimits& limits = {}) const;
  // PUT Object with a streamed body of exactly contentLength bytes, read on
  // the calling thread in pieces of at most 64 KiB and never held whole. The
  // body is read to its end: after contentLength bytes the reader is asked
  // once more and must report its end (an empty body is asked once). A body
  // that ends early, runs on or fails fails the request. No error means COS
  // has stored the object.
  Result<ObjectAnswer> putObject(const std::string& key, BodyReader& body, int64_t contentLength,
                                 const RequestLimits& limits = {}) const;

  // Multipart upload. Upload Part reads its body as putObject does and may
  // run on several threads at once; Complete lists the parts in ascending
  // order. A Complete that COS answers with an error document is a failure.
  Result<std::string> initiateMultipartUpload(const std::string& key,
                                              const RequestLimits& limits = {}) const;  // the id
  Result<ObjectAnswer> uploadPart(const std::string& key, const std::string& uploadId,
                                  int partNumber, BodyReader& body, int64_t contentLength,
                                  const RequestLimits& limits = {}) const;
  Result<ObjectAnswer> completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                               const std::vector<CompletedPart>& parts,
                                               const RequestLimits& limits = {}) const;
  // Abort cleans up: after a cancelled run it is sent with limits of its own.
  Status abortMultipartUpload(const std::string& key, const std::string& uploadId,
                              const RequestLimits& limits = {}) const;
  // List Multipart Uploads under `prefix` (GET /?uploads), keys url-encoded
  // on the wire and decoded; the markers continue a truncated listing.
  Result<ListMultipartUploadsResult> listMultipartUploads(const std::string& prefix,
                                                          const std::string& keyMarker = "",
                                                          const std::string& uploadIdMarker = "",
                                                          const RequestLimits& limits = {}) const;
  // DELETE Object.
  Status deleteObject(const std::string& key, const RequestLimits& limits = {}) const;
  // HEAD Object: what COS holds under `key`. Fails with an error of kind
  // NotFound when there is no such object.
  Result<ObjectAnswer> headObject(const std::string& key, const RequestLimits& limits = {}) const;
  // GET Object, from byte `from` on (a Range request when it is not 0). The
  // body streams into `body` as it arrives and is never held whole. No error
  // means the whole answer arrived and `body` took it; an answer other than
  // 2xx is an error and reaches `body` not at all.
  Status getObject(const std::string& key, BodyWriter& body, int64_t from = 0,
                   const RequestLimits& limits = {}) const;
  // GET Object of bytes [first, last] (a Range request "bytes=first-last"),
  // streamed as getObject streams. What the answer covers is for `body` to
  // check from its head (see downloadRange in cloud/range_download.h).
  Status getObjectRange(const std::string& key, BodyWriter& body, int64_t first, int64_t last,
                        const RequestLimits& limits = {}) const;

  // "https://<bucket>.cos.<region>.myqcloud.com"
  const std::string& bucketEndpoint() const;
  // "https://cos.<region>.myqcloud.com" (made, not used)
  const std::string& serviceEndpoint() const;

 private:
  friend Result<std::shared_ptr<CosClient>> createCOSClientWithSettings(
      const Config& cfg, const TransportSettings& settings);
  explicit CosClient(std::unique_ptr<CosTransport> transport);
  std::unique_ptr<CosTransport> transport_;
};

// Makes a client for the configured bucket and region; sends nothing. It
// reads Cos.Bucket, Cos.Region, Cos.SecretID and Cos.SecretKey only.
// Errors: "构造 Bucket URL 失败: %w", "构造 Service URL 失败: %w" when a name
// holds a character a URL host may not.
Result<std::shared_ptr<CosClient>> createCOSClient(const Config& cfg);

// Lists the bucket once, within kConnectionTestTimeout: "check" lines, and
// "COS 连接测试失败: %w" on failure.
inline constexpr absl::Duration kConnectionTestTimeout = absl::Seconds(10);
Status testCOSConnection(const CosClient& client, const std::string& bucket);

}  // namespace ostrel
