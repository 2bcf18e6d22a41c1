/*
 * Computes the Authorization value of a COS request from its method, path, query and headers.
 * cosAuthorization calls cosSignSteps, which brings query and headers into canonical form, hashes
 * the result and signs it with a key derived from the secret key and the time range. Nothing is
 * kept between calls.
 */
#include "cloud/cos_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace ostrel {
namespace {

// The high four bits come first: 0xaf becomes "af" and 0x0a keeps its zero as "0a".
std::string toHex(const unsigned char* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string hmacSha1Hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &outLen);
  return toHex(out, outLen);
}

std::string sha1Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_Digest(data.data(), data.size(), out, &outLen, EVP_sha1(), nullptr);
  return toHex(out, outLen);
}

// Both strings are built from one sorted list, so the names stand in the same order as the pairs.
struct Canonical {
  std::string pairs;  // "k=v&k=v", names lower-cased and sorted
  std::string names;  // "k;k"
};

// Names are encoded, then lower-cased, then sorted by those bytes; values are
// encoded as they are.
Canonical canonicalise(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(items.size());
  for (const auto& [name, value] : items) {
    // Lower-casing after encoding also changes the escapes in names, so "/" becomes "%2f" there
    // but "%2F" in values.
    encoded.emplace_back(absl::AsciiStrToLower(cosEncode(name)), cosEncode(value));
  }
  // Host with "a b" and Date with "x" give the pairs "date=x&host=a%20b" and the names
  // "date;host".
  std::sort(encoded.begin(), encoded.end());
  Canonical out;
  std::vector<std::string> pairs, names;
  for (const auto& [name, value] : encoded) {
    pairs.push_back(absl::StrCat(name, "=", value));
    names.push_back(name);
  }
  out.pairs = absl::StrJoin(pairs, "&");
  out.names = absl::StrJoin(names, ";");
  return out;
}

}  // namespace

std::string cosEncode(std::string_view text, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // isalnum depends on the locale, so the 0x80 limit makes sure UTF-8 bytes are escaped one by
    // one.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

CosSignSteps cosSignSteps(std::string_view secretKey, const CosSignInput& input) {
  CosSignSteps s;
  s.keyTime = absl::StrCat(input.keyTimeStart, ";", input.keyTimeEnd);
  // The hex text, not the raw digest, is the key of the final HMAC.
  s.signKey = hmacSha1Hex(secretKey, s.keyTime);
  Canonical params = canonicalise(input.query);
  Canonical headers = canonicalise(input.headers);
  // The path is used as given. An empty query still takes up its line, so the number of line
  // breaks stays the same.
  s.formatString = absl::StrCat(absl::AsciiStrToLower(input.method), "\n", input.pathname, "\n",
                                params.pairs, "\n", headers.pairs, "\n");
  s.stringToSign = absl::StrCat("sha1\n", s.keyTime, "\n", sha1Hex(s.formatString), "\n");
  s.headerList = headers.names;
  s.urlParamList = params.names;
  s.signature = hmacSha1Hex(s.signKey, s.stringToSign);
  return s;
}

// The secret key itself is not part of the output, only the signature made with it. The two lists
// name what was signed, and one time range fills both time fields.
std::string cosAuthorization(std::string_view secretId, std::string_view secretKey,
                             const CosSignInput& input) {
  CosSignSteps s = cosSignSteps(secretKey, input);
  std::string out = absl::StrCat("q-sign-algorithm=sha1&q-ak=", std::string(secretId));
  absl::StrAppend(&out, "&q-sign-time=", s.keyTime, "&q-key-time=", s.keyTime);
  absl::StrAppend(&out, "&q-header-list=", s.headerList, "&q-url-param-list=", s.urlParamList);
  absl::StrAppend(&out, "&q-signature=", s.signature);
  return out;
}

}  // namespace ostrel
