#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// Tencent COS XML request signing (q-sign-algorithm=sha1). Every value that
// comes out of here except the Authorization text itself is free of secrets;
// the Authorization text holds a signature and must never be logged or put
// into an error.

// The request as it is signed. `pathname` is "/" followed by the object key,
// exactly as stored (not percent-encoded); "/" alone for bucket requests.
// Query names and values are plain decoded text; every parameter sent must be
// listed. Headers are the ones actually sent, with the values as sent.
struct CosSignInput {
  std::string method;
  std::string pathname;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t keyTimeStart = 0;  // Unix seconds
  int64_t keyTimeEnd = 0;
};

// The intermediate values of the scheme, for tests.
struct CosSignSteps {
  std::string keyTime;       // "<start>;<end>"
  std::string signKey;       // hex HMAC-SHA1(secretKey, keyTime)
  std::string formatString;  // method, path, params, headers, each + "\n"
  std::string stringToSign;  // "sha1\n" keyTime "\n" hex SHA1(formatString) "\n"
  std::string headerList;    // q-header-list
  std::string urlParamList;  // q-url-param-list
  std::string signature;     // q-signature
};

CosSignSteps cosSignSteps(std::string_view secretKey, const CosSignInput& input);

// The value of the Authorization request header.
std::string cosAuthorization(std::string_view secretId, std::string_view secretKey,
                             const CosSignInput& input);

// Percent-encoding as COS signs and reads it: every byte except ASCII letters,
// digits and "-_.~" becomes %XX with upper-case hex (so space is %20 and
// "!'()*" are encoded too). With keepSlash, "/" stays as it is (object paths).
std::string cosEncode(std::string_view text, bool keepSlash = false);

}  // namespace ostrel
