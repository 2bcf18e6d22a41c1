#include "cloud/cos_transport.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "cloud/cos_signer.h"
#include "cloud/cos_url.h"
#include "cloud/cos_xml.h"
#include "cloud/retry.h"
#include "core/clock.h"

namespace ostrel {
namespace {

// The signature is valid from a minute back (a clock slightly ahead of ours)
// to an hour ahead; COS checks it when the request arrives.
constexpr int64_t kKeyTimeBefore = 60;
constexpr int64_t kKeyTimeAfter = 3600;

// What a failed answer says. The body is a COS error document; when it is not
// (a proxy's page, an empty HEAD answer) only the status and request id remain.
// A GET or HEAD refused (403), of something absent (404) or of a range the
// object does not have (416) is answered the same way however often it is
// asked: such an error is also of kind Permanent.
Error answerError(const std::string& method, const HttpResponse& response) {
  std::string text = absl::StrFormat("COS 返回 %d", response.status);
  std::string requestId = response.requestId;
  if (auto info = parseCosError(response.body)) {
    if (!info->code.empty()) absl::StrAppend(&text, " ", info->code);
    if (!info->message.empty()) absl::StrAppend(&text, ": ", info->message);
    if (!info->requestId.empty()) requestId = info->requestId;
  }
  if (!requestId.empty()) absl::StrAppend(&text, " (RequestId: ", requestId, ")");
  Error error(std::move(text),
              response.status == 404 ? ErrorKind::NotFound : ErrorKind::CosRefused);
  const bool read = method == "GET" || method == "HEAD";
  const long s = response.status;
  if (read && (s == 403 || s == 404 || s == 416)) return permanentError(std::move(error));
  return error;
}

}  // namespace

Result<std::unique_ptr<CosTransport>> CosTransport::create(const CosConfig& cos,
                                                           const TransportSettings& settings) {
  std::unique_ptr<CosTransport> t(new CosTransport);
  t->bucketHost_ = cosBucketHost(cos.Bucket, cos.Region);
  auto bucketUrl = httpsEndpoint(t->bucketHost_);
  if (!bucketUrl)
    return std::unexpected(Error::wrap("构造 Bucket URL 失败: %w", bucketUrl.error()));
  auto serviceUrl = httpsEndpoint(cosServiceHost(cos.Region));
  if (!serviceUrl) {
    return std::unexpected(Error::wrap("构造 Service URL 失败: %w", serviceUrl.error()));
  }
  t->bucketEndpoint_ = std::move(*bucketUrl);
  t->serviceEndpoint_ = std::move(*serviceUrl);
  t->secretId_ = cos.SecretID;
  t->secretKey_ = cos.SecretKey;
  auto http = HttpTransport::create(settings);
  if (!http) return std::unexpected(http.error());
  t->http_ = std::move(*http);
  return t;
}

Result<HttpResponse> CosTransport::send(const CosRequest& request) const {
  const std::string pathname = "/" + request.key;
  std::string url = bucketEndpoint_ + cosEncode(pathname, /*keepSlash=*/true);
  for (size_t i = 0; i < request.query.size(); ++i) {
    const auto& [name, value] = request.query[i];
    // A flag such as "uploads" goes without "=", as COS documents it.
    absl::StrAppend(&url, i == 0 ? "?" : "&", cosEncode(name));
    if (!value.empty()) absl::StrAppend(&url, "=", cosEncode(value));
  }

  CosSignInput sign;
  sign.method = request.method;
  sign.pathname = pathname;
  sign.query = request.query;
  sign.headers.emplace_back("Host", bucketHost_);
  if (request.method == "PUT" || request.method == "POST") {
    sign.headers.emplace_back("Content-Length", absl::StrCat(request.contentLength));
  }
  const int64_t now = absl::ToUnixSeconds(currentTime());
  sign.keyTimeStart = now - kKeyTimeBefore;
  sign.keyTimeEnd = now + kKeyTimeAfter;

  HttpRequest http;
  http.method = request.method;
  http.url = std::move(url);
  http.headers.push_back("Host: " + bucketHost_);
  http.headers.push_back("Authorization: " + cosAuthorization(secretId_, secretKey_, sign));
  if (!request.contentType.empty()) http.headers.push_back("Content-Type: " + request.contentType);
  if (!request.range.empty()) http.headers.push_back("Range: " + request.range);
  http.response = request.response;
  http.body = request.body;
  http.contentLength = request.contentLength;
  http.limits = request.limits;

  auto response = http_->send(http);
  if (!response) return std::unexpected(Error::wrap("请求 COS 失败: %w", response.error()));
  if (response->status / 100 != 2) return std::unexpected(answerError(request.method, *response));
  return response;
}

}  // namespace ostrel
