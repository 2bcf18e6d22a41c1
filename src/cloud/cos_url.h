#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// The public COS domain under which Tencent names bucket and service hosts.
inline constexpr std::string_view kCosDomain = "myqcloud.com";

// "<bucket>.cos.<region>.myqcloud.com" and "cos.<region>.myqcloud.com", with
// the names inserted unchanged.
std::string cosBucketHost(std::string_view bucket, std::string_view region);
std::string cosServiceHost(std::string_view region);

// "https://<host>", after checking that every character of the host may stand
// in a URL host name (ASCII letters, digits and "-._~"). The error names the
// URL and the first character that may not.
Result<std::string> httpsEndpoint(std::string_view host);

}  // namespace ostrel
