/*
 * Checks request signing against recorded vectors and percent-encoding against a small table,
 * without a server. Each vector is signed as a whole and then step by step, so a mismatch can be
 * traced to the format string or the signing key.
 */
#include "cloud/cos_signer.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace ostrel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The rows included below fill this struct in member order, so a change of order here needs the
// same change there.
struct SignVector {
  const char* name;
  const char* secretId;
  const char* secretKey;
  const char* method;
  const char* pathname;
  Pairs query;
  Pairs headers;
  int64_t keyStart;
  int64_t keyEnd;
  const char* authorization;
  const char* formatString;
  const char* signKey;
  const char* urlPath;
};

// Made by Tencent's official SDK (see data/cos-sign-vectors.json).
const std::vector<SignVector>& vectors() {
  static const std::vector<SignVector> v = {
#include "cos_sign_vectors.inc"
  };
  return v;
}

TEST(CosSigner, ReproducesEveryVectorOfTheOfficialSdk) {
  // Without the exact count, a shortened or empty include would let the loop pass unnoticed.
  ASSERT_EQ(vectors().size(), 30u);
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    CosSignInput in{v.method, v.pathname, v.query, v.headers, v.keyStart, v.keyEnd};
    EXPECT_EQ(cosAuthorization(v.secretId, v.secretKey, in), v.authorization);
    CosSignSteps steps = cosSignSteps(v.secretKey, in);
    EXPECT_EQ(steps.formatString, v.formatString);
    EXPECT_EQ(steps.signKey, v.signKey);
    // The request line carries the same path, percent-encoded with "/" kept.
    EXPECT_EQ(cosEncode(v.pathname, /*keepSlash=*/true), v.urlPath);
  }
}

TEST(CosSigner, EncodesLikeCos) {
  struct Case {
    const char* in;
    bool keepSlash;
    const char* want;
  } cases[] = {
      {"backup/", false, "backup%2F"},
      {"backup/", true, "backup/"},
      {"a b+c", false, "a%20b%2Bc"},
      {"~u*!'()", false, "~u%2A%21%27%28%29"},
      {"-_.~", false, "-_.~"},
      {"备", false, "%E5%A4%87"},
      {"", false, ""},
  };
  // Slashes are encoded in query values but kept in paths, hence both forms of "backup/".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cosEncode(c.in, c.keepSlash), c.want);
  }
}

}  // namespace
}  // namespace ostrel
