/*
 * Turns each bucket operation into one CosRequest, hands it to the transport and converts the
 * response into a typed result or passes the error on. Object data is not gathered here: the
 * request only points at the caller's reader or writer, and the transport drives it during send().
 * The calls share nothing but the transport. A multipart upload starts with initiate, whose id the
 * part uploads need, and ends with complete or abort.
 */
#include "cloud/cos_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "cloud/cos_transport.h"
#include "cloud/cos_xml.h"
#include "core/log.h"
#include "util/environment.h"

namespace ostrel {

// Takes over the transport. Constructor and destructor are defined here because the header only
// forward-declares CosTransport, and unique_ptr needs the complete type to delete it.
CosClient::CosClient(std::unique_ptr<CosTransport> transport) : transport_(std::move(transport)) {}
CosClient::~CosClient() = default;

const std::string& CosClient::bucketEndpoint() const { return transport_->bucketEndpoint(); }
const std::string& CosClient::serviceEndpoint() const { return transport_->serviceEndpoint(); }

// Fetches a single page; a caller continues a longer listing by passing the next Marker.
Result<ListObjectsResult> CosClient::listObjects(const ListObjectsOptions& options,
                                                 const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "GET";
  // Empty or zero options stay out of the query, which leaves their defaults to COS.
  if (!options.Prefix.empty()) request.query.emplace_back("prefix", options.Prefix);
  if (!options.Marker.empty()) request.query.emplace_back("marker", options.Marker);
  if (options.MaxKeys != 0) request.query.emplace_back("max-keys", absl::StrCat(options.MaxKeys));
  if (!options.EncodingType.empty())
    request.query.emplace_back("encoding-type", options.EncodingType);
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return parseListObjects(response->body);
}

namespace {

// Moves the strings out of the response, so call it last, once nothing else needs those fields.
ObjectAnswer answerOf(HttpResponse& response) {
  return ObjectAnswer{std::move(response.etag), std::move(response.crc64ecma)};
}

// A request body held in memory (the XML of Complete Multipart Upload).
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<Chunk> read(char* buf, size_t len) override {
    // at_ never passes the text's size, so the subtraction cannot wrap. With 10 bytes of text and
    // len 4, the reads give 4, 4 and 2 bytes.
    const size_t n = std::min(len, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    // The end is reported together with the last bytes; empty text, or a further read, gives 0
    // bytes and the end again.
    return Chunk{n, at_ == text_.size()};
  }
  bool rewind() override {
    // The text itself is never consumed, so a second send carries the same bytes.
    at_ = 0;
    return true;
  }
  // The whole length, however much has been read, as the request's contentLength needs it.
  int64_t size() const { return static_cast<int64_t>(text_.size()); }

 private:
  std::string text_;
  size_t at_ = 0;
};

}  // namespace

Result<ObjectAnswer> CosClient::putObject(const std::string& key, BodyReader& body,
                                          int64_t contentLength,
                                          const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "PUT";
  request.key = key;
  // Only borrowed: the reader must stay alive until send() returns.
  request.body = &body;
  request.contentLength = contentLength;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return answerOf(*response);
}

Result<std::string> CosClient::initiateMultipartUpload(const std::string& key,
                                                       const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "POST";
  request.key = key;
  // The parameter without a value is what makes this POST start a multipart upload.
  request.query.emplace_back("uploads", "");
  // A body of no bytes whose first read already reports the end; it is a local that outlives
  // send().
  StringBody empty("");
  request.body = &empty;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return parseInitiateMultipartUpload(response->body);
}

// Each call builds its own request, so parts can run in parallel as long as each has its own
// reader. The caller keeps the returned ETag, because COS wants it for every part in the Complete
// request.
Result<ObjectAnswer> CosClient::uploadPart(const std::string& key, const std::string& uploadId,
                                           int partNumber, BodyReader& body, int64_t contentLength,
                                           const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "PUT";
  request.key = key;
  request.query.emplace_back("partNumber", absl::StrCat(partNumber));
  // Together with partNumber this sets the request apart from a plain PUT of the whole object
  // under the same key.
  request.query.emplace_back("uploadId", uploadId);
  request.body = &body;
  request.contentLength = contentLength;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return answerOf(*response);
}

Result<ObjectAnswer> CosClient::completeMultipartUpload(const std::string& key,
                                                        const std::string& uploadId,
                                                        const std::vector<CompletedPart>& parts,
                                                        const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "POST";
  request.key = key;
  request.query.emplace_back("uploadId", uploadId);
  // The XML is built in full first, because its length has to be known before sending.
  StringBody body(completeMultipartUploadXml(parts));
  request.body = &body;
  request.contentLength = body.size();
  request.contentType = "application/xml";
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  // COS may answer 200 and still report a failure in the body.
  if (auto failed = parseCompleteMultipartUpload(response->body); !failed) {
    return std::unexpected(failed.error());
  }
  return answerOf(*response);
}

Status CosClient::abortMultipartUpload(const std::string& key, const std::string& uploadId,
                                       const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "DELETE";
  request.key = key;
  // Without this parameter the request would be the same as deleteObject's and would address the
  // finished object instead of the pending upload.
  request.query.emplace_back("uploadId", uploadId);
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return ok();
}

Result<ListMultipartUploadsResult> CosClient::listMultipartUploads(
    const std::string& prefix, const std::string& keyMarker, const std::string& uploadIdMarker,
    const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "GET";
  request.query.emplace_back("uploads", "");
  request.query.emplace_back("prefix", prefix);
  // Keys may hold characters that XML cannot carry, so COS is asked to url-encode them.
  request.query.emplace_back("encoding-type", "url");
  // Both markers are left out for the first page. To continue, pass both from the previous page,
  // since several uploads can share one key.
  if (!keyMarker.empty()) request.query.emplace_back("key-marker", keyMarker);
  if (!uploadIdMarker.empty()) request.query.emplace_back("upload-id-marker", uploadIdMarker);
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return parseListMultipartUploads(response->body);
}

// A HEAD answer has no body, so the result comes from the headers alone. The transport's error is
// passed on unwrapped, which keeps its kind for callers that look for NotFound.
Result<ObjectAnswer> CosClient::headObject(const std::string& key,
                                           const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "HEAD";
  request.key = key;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return answerOf(*response);
}

// The key must not be empty: a request without one, as in listObjects, addresses the bucket.
Status CosClient::deleteObject(const std::string& key, const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "DELETE";
  request.key = key;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return ok();
}

Status CosClient::getObject(const std::string& key, BodyWriter& body, int64_t from,
                            const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "GET";
  request.key = key;
  // From 100 this gives "bytes=100-", everything after the first 100 bytes. From 0 no range is
  // sent, which also lets an empty object be fetched, as no byte range can be satisfied there. A
  // start at or past the object's end is likewise unsatisfiable and comes back as an error.
  if (from > 0) request.range = absl::StrCat("bytes=", from, "-");
  request.response = &body;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return ok();
}

Status CosClient::getObjectRange(const std::string& key, BodyWriter& body, int64_t first,
                                 int64_t last, const RequestLimits& limits) const {
  CosRequest request;
  request.limits = limits;
  request.method = "GET";
  request.key = key;
  // Both ends are inclusive: 100 and 199 ask for 100 bytes. Unlike getObject, a range is sent even
  // when first is 0.
  request.range = absl::StrCat("bytes=", first, "-", last);
  request.response = &body;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return ok();
}

Result<std::shared_ptr<CosClient>> createCOSClientWithSettings(const Config& cfg,
                                                               const TransportSettings& settings) {
  auto transport = CosTransport::create(cfg.Cos, settings);
  if (!transport) return std::unexpected(transport.error());
  // Uses new because the constructor is private: this function is a friend, but std::make_shared
  // is not.
  return std::shared_ptr<CosClient>(new CosClient(std::move(*transport)));
}

Result<std::shared_ptr<CosClient>> createCOSClient(const Config& cfg) {
  TransportSettings settings;
  // For tests of the program only: a shorter stall limit, in whole seconds.
  if (const auto seconds = positiveEnvironmentNumber("OSTREL_TEST_STALL_SECONDS")) {
    // Without a usable number in the environment, the default stall limit stays.
    settings.stallTimeout = absl::Seconds(*seconds);
  }
  return createCOSClientWithSettings(cfg, settings);
}

// The bucket argument is ignored, since the client is already bound to one.
Status testCOSConnection(const CosClient& client, const std::string& /*bucket*/) {
  printLog("check", "正在测试 COS 连接...");
  // Only success counts and the listing is dropped, so an empty bucket passes too. The timeout is
  // given explicitly because requests otherwise have no overall deadline.
  if (auto listed = client.listObjects(ListObjectsOptions{}, {.timeout = kConnectionTestTimeout});
      !listed) {
    return std::unexpected(Error::wrap("COS 连接测试失败: %w", listed.error()));
  }
  printLog("check", "COS 连接成功");
  return ok();
}

}  // namespace ostrel
