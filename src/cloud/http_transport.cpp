#include "cloud/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "cloud/curl_pool.h"
#include "core/text.h"
#include "util/environment.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// A listing page of 1000 keys is far smaller; a bigger answer is not one we use.
constexpr size_t kMaxResponseBody = 32u << 20;
constexpr long kStreamBufferSize = 256L << 10;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one request while libcurl runs it, shared with the callbacks
// (which all run on the calling thread).
struct Exchange {
  BodyReader* body = nullptr;
  int64_t contentLength = 0;
  int64_t sent = 0;        // body bytes handed to libcurl
  bool bodyEnded = false;  // the reader has reported its end
  std::optional<Error> bodyError;

  std::string responseBody;
  bool responseTooLarge = false;
  bool finalHeaders = false;  // a final (not 1xx) status line arrived
  long status = 0;            // of the latest status line
  std::string requestId;
  std::string etag;
  std::optional<std::string> crc64ecma;
  std::optional<int64_t> contentLengthHeader;
  std::string contentRange;

  BodyWriter* sink = nullptr;  // takes a 2xx answer's body
  bool sinkStarted = false;
  std::optional<Error> sinkError;

  bool requestStarted = false;              // connected, the request goes out now
  std::optional<Clock::time_point> sentAt;  // request and body fully sent
  Clock::duration headerTimeout{};
  bool headerTimedOut = false;

  // The last time a byte moved either way, and the counts it moved to.
  Clock::time_point lastMoved = Clock::now();
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
  Clock::duration stallTimeout{};
  bool stalled = false;

  CancelToken cancel;
  bool cancelled = false;
};

// Reads up to len bytes, going on past empty reads that are not the end.
Result<BodyReader::Chunk> readSome(BodyReader& reader, char* buf, size_t len) {
  for (;;) {
    auto chunk = reader.read(buf, len);
    if (!chunk) return std::unexpected(Error::wrap("读取上传数据失败: %w", chunk.error()));
    if (chunk->n > len) return std::unexpected(Error("读取上传数据失败: 读到的字节数超出缓冲区"));
    if (chunk->n > 0 || chunk->eof) return chunk;
  }
}

// After the announced length the reader must report its end with no more data.
Status expectEnd(Exchange& ex) {
  char extra[1];
  auto chunk = readSome(*ex.body, extra, sizeof extra);
  if (!chunk) return std::unexpected(chunk.error());
  if (chunk->n > 0) {
    return std::unexpected(
        Error(absl::StrFormat("上传数据比声明的长度 %d 字节更长", ex.contentLength)));
  }
  ex.bodyEnded = true;
  return ok();
}

size_t onRead(char* buf, size_t size, size_t nitems, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const int64_t remaining = ex.contentLength - ex.sent;
  if (remaining <= 0) return 0;
  const size_t want = std::min(size * nitems, static_cast<size_t>(remaining));
  auto chunk = readSome(*ex.body, buf, want);
  if (!chunk) {
    ex.bodyError = chunk.error();
    return CURL_READFUNC_ABORT;
  }
  ex.sent += static_cast<int64_t>(chunk->n);
  if (chunk->eof) {
    if (ex.sent < ex.contentLength) {
      ex.bodyError = Error(absl::StrFormat("上传数据在 %d 字节处提前结束，声明的长度是 %d 字节",
                                           ex.sent, ex.contentLength));
      return CURL_READFUNC_ABORT;
    }
    ex.bodyEnded = true;
  } else if (ex.sent == ex.contentLength) {
    if (auto end = expectEnd(ex); !end) {
      ex.bodyError = end.error();
      return CURL_READFUNC_ABORT;
    }
  }
  return chunk->n;
}

// libcurl sends a request again on a new connection when a kept-alive one
// turned out closed as the request went out; the body then starts over.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET || ex.body == nullptr) return CURL_SEEKFUNC_CANTSEEK;
  if (ex.contentLength == 0) return CURL_SEEKFUNC_OK;  // nothing was read to send
  if (!ex.body->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  ex.sent = 0;
  ex.bodyEnded = false;
  ex.sentAt.reset();
  return CURL_SEEKFUNC_OK;
}

size_t onHeader(char* buf, size_t size, size_t nitems, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(buf, size * nitems);
  if (line.starts_with("HTTP/")) {
    // A new status line: "HTTP/1.1 200 OK". 1xx answers are followed by another.
    ex.requestId.clear();
    ex.etag.clear();
    ex.crc64ecma.reset();
    ex.contentLengthHeader.reset();
    ex.contentRange.clear();
    auto parts = line.substr(line.find(' ') + 1);
    int code = 0;
    if (absl::SimpleAtoi(std::string(parts.substr(0, parts.find(' '))), &code)) {
      ex.status = code;
      if (code >= 200) ex.finalHeaders = true;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name(line.substr(0, colon));
    std::string value(absl::StripAsciiWhitespace(std::string(line.substr(colon + 1))));
    if (absl::EqualsIgnoreCase(name, "x-cos-request-id")) {
      ex.requestId = std::move(value);
    } else if (absl::EqualsIgnoreCase(name, "ETag")) {
      ex.etag = std::move(value);
    } else if (absl::EqualsIgnoreCase(name, "x-cos-hash-crc64ecma")) {
      ex.crc64ecma = std::move(value);
    } else if (absl::EqualsIgnoreCase(name, "Content-Length")) {
      int64_t n = 0;
      if (absl::SimpleAtoi(value, &n) && n >= 0) ex.contentLengthHeader = n;
    } else if (absl::EqualsIgnoreCase(name, "Content-Range")) {
      ex.contentRange = std::move(value);
    }
  }
  return size * nitems;
}

bool streamsBody(const Exchange& ex) { return ex.sink != nullptr && ex.status / 100 == 2; }

// Hands the answer's headers to the sink, once.
bool startSink(Exchange& ex) {
  if (ex.sinkStarted) return true;
  ex.sinkStarted = true;
  ObjectHead head{ex.status, ex.contentLengthHeader.value_or(-1), ex.contentRange, ex.etag,
                  ex.crc64ecma};
  if (auto started = ex.sink->start(head); !started) {
    ex.sinkError = started.error();
    return false;
  }
  return true;
}

size_t onWrite(char* buf, size_t size, size_t nitems, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (streamsBody(ex)) {
    if (!startSink(ex)) return 0;
    if (auto written = ex.sink->write(std::span<const char>(buf, size * nitems)); !written) {
      ex.sinkError = written.error();
      return 0;
    }
    return size * nitems;
  }
  if (ex.responseBody.size() + size * nitems > kMaxResponseBody) {
    ex.responseTooLarge = true;
    return 0;
  }
  ex.responseBody.append(buf, size * nitems);
  return size * nitems;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.requestStarted = true;
  ex.sentAt.reset();
  ex.lastMoved = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this often during a transfer and about once a second while
// nothing moves. It ends the request when the run is cancelled, when the
// response headers are late, and when no byte has moved for the stall limit
// at any other time (sending the request, receiving the answer's body).
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.cancel.cancelled()) {
    ex.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (dlnow != ex.lastDown || ulnow != ex.lastUp) {
    ex.lastDown = dlnow;
    ex.lastUp = ulnow;
    ex.lastMoved = now;
  }
  if (ex.requestStarted && !ex.finalHeaders) {
    if (!ex.sentAt && (ex.body == nullptr || ulnow >= ex.contentLength)) ex.sentAt = now;
    if (ex.sentAt) {
      if (now - *ex.sentAt > ex.headerTimeout) {
        ex.headerTimedOut = true;
        return 1;
      }
      return 0;
    }
  }
  if (now - ex.lastMoved > ex.stallTimeout) {
    ex.stalled = true;
    return 1;
  }
  return 0;
}

bool hasBody(const std::string& method) { return method == "PUT" || method == "POST"; }

long millis(absl::Duration d) { return static_cast<long>(absl::ToInt64Milliseconds(d)); }

// Sets up a handle for one request. How the client's settings map onto libcurl:
//
//   proxy from HTTPS_PROXY / https_proxy, NO_PROXY / no_proxy (http_proxy
//     serves plain http only, which only an http:// webhook's pings send)
//                                  -> nothing set: libcurl reads these itself
//                                     for every request
//   idle connections kept: 100 in all, 10 per host
//                                  -> the pool keeps at most min(100, 10) idle
//                                     handles (every request goes to the one
//                                     bucket host), each holding one connection
//                                     (CURLOPT_MAXCONNECTS 1)
//   idle connection lifetime 90 s  -> CURLOPT_MAXAGE_CONN, and the pool closes
//                                     handles idle for longer
//   TLS handshake limit 10 s       -> CURLOPT_CONNECTTIMEOUT_MS: libcurl has no
//                                     limit for the handshake alone; its connect
//                                     limit covers TCP connect, proxy tunnel and
//                                     handshake together
//   60 s for the response headers after the request and its body are sent
//                                  -> the progress callback above, timed from
//                                     the moment the last body byte went out
//   60 s without a byte moving at any other time (a peer that stops
//   reading the body, or sending the answer)
//                                  -> the progress callback as well (libcurl's
//                                     low-speed limit would also count the
//                                     wait for the headers)
//   1 s wait for 100-continue      -> CURLOPT_EXPECT_100_TIMEOUT_MS
//   overall request limit, none unless set (the request's own limit first)
//                                  -> CURLOPT_TIMEOUT_MS (0 is libcurl's "none")
//   TLS always verified, SSL_CERT_FILE / SSL_CERT_DIR as the trust store
//                                  -> CURLOPT_SSL_VERIFYPEER/VERIFYHOST,
//                                     CURLOPT_CAINFO / CURLOPT_CAPATH (and the
//                                     same for an https proxy)
//
// An option that libcurl refuses (an older libcurl than the one built
// against, or one built without a feature) fails the request, naming it.
Status configure(CURL* h, CURLSH* share, const TransportSettings& s, const HttpRequest& request,
                 Exchange& ex, curl_slist* headers, char* errorBuffer) {
  std::optional<std::pair<CURLoption, CURLcode>> refused;
  auto set = [&](CURLoption option, auto value) {
    if (refused) return;
    if (CURLcode code = curl_easy_setopt(h, option, value); code != CURLE_OK) {
      refused.emplace(option, code);
    }
  };
  set(CURLOPT_SHARE, share);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, s.allowPlainHttp ? "https,http" : "https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // the path is signed exactly as it is sent
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_USERAGENT, "ostrel");
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (const char* file = nonEmptyEnvironmentValue("SSL_CERT_FILE")) {
    set(CURLOPT_CAINFO, file);
    set(CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = nonEmptyEnvironmentValue("SSL_CERT_DIR")) {
    set(CURLOPT_CAPATH, dir);
    set(CURLOPT_PROXY_CAPATH, dir);
  }

  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(absl::ToInt64Seconds(s.idleConnTimeout)));
  set(CURLOPT_CONNECTTIMEOUT_MS, millis(s.tlsHandshakeTimeout));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, millis(s.expectContinueTimeout));
  // The shorter of the two when both are set.
  absl::Duration limit = s.requestTimeout;
  if (request.limits.timeout > absl::ZeroDuration() &&
      (limit <= absl::ZeroDuration() || request.limits.timeout < limit)) {
    limit = request.limits.timeout;
  }
  set(CURLOPT_TIMEOUT_MS, millis(limit));

  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &onWrite);
  set(CURLOPT_WRITEDATA, &ex);
  set(CURLOPT_PREREQFUNCTION, &onPrereq);
  set(CURLOPT_PREREQDATA, &ex);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, &ex);
  set(CURLOPT_NOPROGRESS, 0L);
  // A streamed download takes bigger pieces, for fewer hand-overs downstream.
  if (request.response != nullptr) set(CURLOPT_BUFFERSIZE, kStreamBufferSize);

  if (request.method == "PUT") {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.contentLength));
    set(CURLOPT_READFUNCTION, &onRead);
    set(CURLOPT_READDATA, &ex);
    set(CURLOPT_SEEKFUNCTION, &onSeek);
    set(CURLOPT_SEEKDATA, &ex);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.contentLength));
    set(CURLOPT_READFUNCTION, &onRead);
    set(CURLOPT_READDATA, &ex);
    set(CURLOPT_SEEKFUNCTION, &onSeek);
    set(CURLOPT_SEEKDATA, &ex);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!refused) return ok();
  const curl_easyoption* known = curl_easy_option_by_id(refused->first);
  return std::unexpected(
      Error(absl::StrFormat("初始化 HTTP 请求失败: libcurl %s 不接受选项 CURLOPT_%s: %s",
                            curl_version_info(CURLVERSION_NOW)->version,
                            known != nullptr ? known->name : std::to_string(refused->first),
                            curl_easy_strerror(refused->second))));
}

}  // namespace

HttpTransport::HttpTransport(const TransportSettings& settings, std::unique_ptr<CurlPool> pool)
    : settings_(settings), pool_(std::move(pool)) {}

HttpTransport::~HttpTransport() = default;

Result<std::unique_ptr<HttpTransport>> HttpTransport::create(const TransportSettings& settings) {
  const size_t maxIdle = std::min(settings.maxIdleConns, settings.maxIdleConnsPerHost);
  auto pool = CurlPool::create(maxIdle, absl::ToChronoSeconds(settings.idleConnTimeout));
  if (!pool) return std::unexpected(pool.error());
  return std::unique_ptr<HttpTransport>(new HttpTransport(settings, std::move(*pool)));
}

Result<HttpResponse> HttpTransport::send(const HttpRequest& request) const {
  Exchange ex;
  ex.body = request.body;
  ex.contentLength = request.contentLength;
  ex.headerTimeout = absl::ToChronoNanoseconds(settings_.responseHeaderTimeout);
  ex.stallTimeout = absl::ToChronoNanoseconds(settings_.stallTimeout);
  ex.cancel = request.limits.cancel;
  if (ex.cancel.cancelled()) return std::unexpected(Error("请求已取消", ErrorKind::Cancelled));
  if (hasBody(request.method)) {
    if (ex.body == nullptr || ex.contentLength < 0) {
      return std::unexpected(Error("上传请求缺少请求体或长度无效"));
    }
    // libcurl does not ask for an empty body; the reader must still end.
    if (ex.contentLength == 0) {
      if (auto end = expectEnd(ex); !end) return std::unexpected(end.error());
    }
  } else {
    ex.body = nullptr;
  }
  if (request.method == "GET") ex.sink = request.response;

  Slist headers;
  for (const auto& h : request.headers) {
    curl_slist* head = curl_slist_append(headers.get(), h.c_str());
    if (head == nullptr) return std::unexpected(Error("构造请求头失败"));
    if (!headers) headers.reset(head);  // later appends return the same head
  }

  auto lease = pool_->borrow();
  if (!lease) return std::unexpected(Error("初始化 HTTP 请求失败: curl_easy_init"));
  CURL* h = lease->get();
  curl_easy_reset(h);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  if (auto set = configure(h, pool_->share(), settings_, request, ex, headers.get(), errorBuffer);
      !set) {
    curl_easy_reset(h);
    return std::unexpected(set.error());
  }
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  CURLcode statusRead = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle goes back to the pool with its connection but without any
  // pointer into this call.
  curl_easy_reset(h);

  if (ex.cancelled) return std::unexpected(Error("请求已取消", ErrorKind::Cancelled));
  if (ex.bodyError) return std::unexpected(*ex.bodyError);
  if (ex.sinkError) return std::unexpected(*ex.sinkError);
  if (ex.stalled) {
    return std::unexpected(
        Error(absl::StrFormat("传输停滞超过 %d 秒", absl::ToInt64Seconds(settings_.stallTimeout))));
  }
  if (ex.headerTimedOut) {
    return std::unexpected(Error(absl::StrFormat(
        "请求发出后 %s 内没有收到响应头", formatDurationText(settings_.responseHeaderTimeout))));
  }
  if (ex.responseTooLarge) {
    return std::unexpected(Error(absl::StrFormat("响应内容超过 %d 字节", kMaxResponseBody)));
  }
  if (code == CURLE_OPERATION_TIMEDOUT && request.limits.timeout > absl::ZeroDuration() &&
      (settings_.requestTimeout <= absl::ZeroDuration() ||
       request.limits.timeout < settings_.requestTimeout)) {
    return std::unexpected(
        Error(absl::StrFormat("请求在 %s 内没有完成", formatDurationText(request.limits.timeout))));
  }
  if (code != CURLE_OK) {
    return std::unexpected(Error(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code)));
  }
  if (statusRead != CURLE_OK) {
    return std::unexpected(
        Error(std::string("读取 HTTP 状态码失败: ") + curl_easy_strerror(statusRead)));
  }
  if (ex.body != nullptr && status / 100 == 2 && (!ex.bodyEnded || ex.sent != ex.contentLength)) {
    return std::unexpected(Error(absl::StrFormat(
        "服务器在收完请求体之前就答复了成功（已发送 %d / %d 字节）", ex.sent, ex.contentLength)));
  }
  // An empty body never reached the sink.
  if (ex.sink != nullptr && status / 100 == 2 && !startSink(ex)) {
    return std::unexpected(*ex.sinkError);
  }
  return HttpResponse{status, std::move(ex.responseBody), std::move(ex.requestId),
                      std::move(ex.etag), std::move(ex.crc64ecma)};
}

}  // namespace ostrel
