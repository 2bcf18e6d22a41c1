/*
 * Builds COS host names from plain names and turns a host into an https URL, refusing characters
 * that would change how the URL is read.
 */
#include "cloud/cos_url.h"

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

// Characters such as "/", ":" and "@" are refused, so a name cannot add a path, port or user part.
bool hostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string showChar(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return absl::StrFormat("\"%c\"", c);
  if (c == ' ') return "\" \"";
  // Works on single bytes: a name with "é" (C3 A9 in UTF-8) is reported as \xC3.
  return absl::StrFormat("\\x%02X", c);
}

}  // namespace

std::string cosBucketHost(std::string_view bucket, std::string_view region) {
  return std::string(bucket) + ".cos." + std::string(region) + "." + std::string(kCosDomain);
}

std::string cosServiceHost(std::string_view region) {
  return "cos." + std::string(region) + "." + std::string(kCosDomain);
}

Result<std::string> httpsEndpoint(std::string_view host) {
  std::string url = "https://" + std::string(host);
  for (unsigned char c : host) {
    if (!hostChar(c)) {
      return std::unexpected(
          Error(absl::StrFormat("URL \"%s\" 的主机名含有不允许的字符 %s", url, showChar(c))));
    }
  }
  return url;
}

}  // namespace ostrel
