#include "notify/health_check.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "cloud/http_transport.h"
#include "cloud/upload_internal.h"
#include "core/log.h"

namespace ostrel {
namespace {

constexpr std::string_view kScheme = "https://";

// The host part of an https URL (with its port), or nothing.
std::optional<std::string_view> hostOf(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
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
  // A trailing "/" of the configured URL is not doubled.
  std::string base = url;
  while (base.ends_with('/') && base.size() > kScheme.size()) base.pop_back();
  switch (kind) {
    case PingKind::Start:
      return base + "/start";
    case PingKind::Fail:
      return base + "/fail";
    case PingKind::Success:
      break;
  }
  return base;
}

// One attempt; the error names no part of the URL beyond its host.
Status attempt(const HttpTransport& transport, const std::string& target, PingKind kind,
               std::string_view body) {
  HttpRequest request;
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
  return std::string(kScheme) + std::string(*host);
}

Status checkWebhookUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::unexpected(Error("地址中不能有空格或控制字符"));
  }
  auto host = hostOf(url);
  if (!host) return std::unexpected(Error("地址须以 https:// 开头并带有主机名"));
  if (host->find('@') != std::string_view::npos) {
    return std::unexpected(Error("地址中不能带有用户名或密码"));
  }
  if (host->starts_with(':')) return std::unexpected(Error("地址须以 https:// 开头并带有主机名"));
  return ok();
}

Status sendPing(const std::string& url, PingKind kind, std::string_view body) {
  Status result = checkWebhookUrl(url);
  if (result) {
    TransportSettings settings;
    settings.tlsHandshakeTimeout = kPingTimeout;
    settings.responseHeaderTimeout = kPingTimeout;
    settings.maxIdleConnsPerHost = 1;
    auto transport = HttpTransport::create(settings);
    if (!transport) {
      result = std::unexpected(transport.error());
    } else {
      const std::string target = pingUrl(url, kind);
      for (int n = 1; n <= kPingAttempts; ++n) {
        result = attempt(**transport, target, kind, body);
        if (result) return ok();
        if (n < kPingAttempts) upload_internal::pauseBeforeRetry(upload_internal::retryBackoff(n));
      }
    }
  }
  // Whatever a library put in its text, the URL's path does not get out.
  std::string why = result.error().message();
  if (auto host = hostOf(url)) {
    const std::string path(url.substr(kScheme.size() + host->size()));
    if (!path.empty() && path != "/") why = absl::StrReplaceAll(why, {{path, "/…"}});
  }
  return std::unexpected(Error(why));
}

void logPingFailure(const std::string& url, const Error& error) {
  printLog("warn", absl::StrFormat("健康检查通知失败 (%s): %s", redactedUrl(url), error.message()));
}

}  // namespace ostrel
