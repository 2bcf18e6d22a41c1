#include "notify/health_check.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "cloud/http_transport.h"
#include "cloud/retry.h"
#include "core/log.h"

namespace ostrel {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

// The scheme of a webhook URL with its "://", or nothing for another scheme.
std::optional<std::string_view> schemeOf(std::string_view url) {
  if (url.starts_with(kHttps)) return kHttps;
  if (url.starts_with(kHttp)) return kHttp;
  return std::nullopt;
}

// The host part of an https or http URL (with its port), or nothing.
std::optional<std::string_view> hostOf(std::string_view url) {
  auto scheme = schemeOf(url);
  if (!scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme->size());
  const size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (host.empty()) return std::nullopt;
  return host;
}

class TextBody final : public BodyReader {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  Result<Chunk> read(char* buf, size_t len) override {
    const size_t n = std::min(len, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return Chunk{n, at_ == text_.size()};
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

std::string pingUrl(const std::string& url, PingKind kind) {
  std::string_view suffix;
  switch (kind) {
    case PingKind::Start:
      suffix = "/start";
      break;
    case PingKind::Fail:
      suffix = "/fail";
      break;
    case PingKind::Success:
      break;
  }
  // The suffix goes at the end of the path, before a query (push monitors
  // take "…/<token>?status=up"); a fragment is never sent.
  const size_t authority = schemeOf(url).value_or(kHttps).size();
  std::string_view whole(url);
  const size_t queryAt = whole.find_first_of("?#", authority);
  std::string_view path = whole.substr(0, queryAt);
  std::string_view query;
  if (queryAt != std::string_view::npos && whole[queryAt] == '?') {
    query = whole.substr(queryAt, whole.find('#', queryAt) - queryAt);
  }
  // A trailing "/" of the configured URL is not doubled.
  while (path.ends_with('/') && path.size() > authority) path.remove_suffix(1);
  return std::string(path) + std::string(suffix) + std::string(query);
}

// One attempt; the error names no part of the URL beyond its host.
Status attempt(const HttpTransport& transport, const std::string& target, PingKind kind,
               std::string_view body, const PingOptions& options) {
  HttpRequest request;
  request.limits = RequestLimits{options.cancel, options.attemptLimit};
  TextBody reader(body);
  request.url = target;
  if (kind == PingKind::Start) {
    request.method = "GET";
  } else {
    request.method = "POST";
    request.headers.push_back("Content-Type: text/plain; charset=utf-8");
    request.body = &reader;
    request.contentLength = static_cast<int64_t>(body.size());
  }
  auto response = transport.send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(Error(absl::StrFormat("HTTP %d", response->status)));
  }
  return ok();
}

}  // namespace

std::string redactedUrl(std::string_view url) {
  auto host = hostOf(url);
  if (!host || host->find('@') != std::string_view::npos) return "<无效地址>";
  return std::string(*schemeOf(url)) + std::string(*host);
}

Status checkWebhookUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::unexpected(Error("地址中不能有空格或控制字符"));
  }
  auto host = hostOf(url);
  if (!host || host->starts_with(':')) {
    return std::unexpected(Error("地址须以 https:// 或 http:// 开头并带有主机名"));
  }
  if (host->find('@') != std::string_view::npos) {
    return std::unexpected(Error("地址中不能带有用户名或密码"));
  }
  return ok();
}

Status sendPing(const std::string& url, PingKind kind, std::string_view body,
                const PingOptions& options) {
  Status result = checkWebhookUrl(url);
  if (result) {
    TransportSettings settings;
    settings.tlsHandshakeTimeout = kPingTimeout;
    settings.responseHeaderTimeout = kPingTimeout;
    settings.maxIdleConnsPerHost = 1;
    // The user's own monitor may speak plain HTTP; nothing else in the
    // program may.
    settings.allowPlainHttp = isPlainHttpWebhook(url);
    auto transport = HttpTransport::create(settings);
    if (!transport) {
      result = std::unexpected(transport.error());
    } else {
      const std::string target = pingUrl(url, kind);
      result = withRetries([&](int) { return attempt(**transport, target, kind, body, options); },
                           nullptr, {.attempts = options.attempts, .cancel = options.cancel});
      if (result) return ok();
    }
  }
  // Whatever a library put in its text, the URL's path does not get out.
  std::string why = result.error().message();
  if (auto host = hostOf(url)) {
    const std::string path(url.substr(schemeOf(url)->size() + host->size()));
    if (!path.empty() && path != "/") why = absl::StrReplaceAll(why, {{path, "/…"}});
  }
  return std::unexpected(Error(why));
}

bool isPlainHttpWebhook(std::string_view url) { return url.starts_with(kHttp); }

void logPingFailure(const std::string& url, const Error& error) {
  // Only the URL is shortened here; the error's text is printed as given.
  printLog("warn", absl::StrFormat("健康检查通知失败 (%s): %s", redactedUrl(url), error.message()));
}

}  // namespace ostrel
