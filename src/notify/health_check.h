#pragma once

// Health-check pings in the common convention: GET <url>/start when a run
// starts, POST <url> on success, POST <url>/fail on failure (the suffix goes
// into the path, before a query). The URL's path and query are a secret
// token: only its scheme and host ever reach a log line.

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel {

enum class PingKind { Start, Success, Fail };

// "https://host[:port]" (or "http://…") of a URL; "<无效地址>" when it has no
// such form.
std::string redactedUrl(std::string_view url);

// The form a webhook must have: "https://" (or "http://", for a monitor on
// the user's own network; validation warns of it) and a host, no spaces,
// control characters or user information. The error text holds no part of
// the path.
Status checkWebhookUrl(std::string_view url);

// How long one attempt may take, and how many there are.
inline constexpr absl::Duration kPingTimeout = absl::Seconds(10);
inline constexpr int kPingAttempts = 3;

struct PingOptions {
  int attempts = kPingAttempts;
  // The whole of one attempt; zero: only kPingTimeout for the connection
  // and for the answer's headers.
  absl::Duration attemptLimit = absl::ZeroDuration();
  // Ends the ping at once and stops its retries.
  CancelToken cancel = {};
};

// The end ping of a cancelled run: one attempt of at most 2 s, so that the
// clean-up after a stop signal stays short.
inline PingOptions cancelledRunPing() {
  return PingOptions{.attempts = 1, .attemptLimit = absl::Seconds(2)};
}

// Sends one ping to `url` (with "/start" or "/fail" added to its path for
// those kinds), `body` as a POST's text. An http:// URL goes over plain
// HTTP. Up to options.attempts attempts with the upload's pauses between
// them. The error of the last attempt when all failed: its text never holds
// the URL's path.
Status sendPing(const std::string& url, PingKind kind, std::string_view body,
                const PingOptions& options = {});

// The warn line of a failed ping: "健康检查通知失败 (https://host): <error>".
void logPingFailure(const std::string& url, const Error& error);

// Whether pings to `url` travel over plain HTTP, their token readable on
// the way.
bool isPlainHttpWebhook(std::string_view url);

}  // namespace ostrel
