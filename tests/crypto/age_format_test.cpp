// The encodings of the age format and its published test vectors (the age
// test kit's X25519 and scrypt cases, their headers as table data).
#include <gtest/gtest.h>

#include <string>

#include "crypto/age_header.h"
#include "crypto/age_keys.h"
#include "crypto/base64.h"
#include "crypto/bech32.h"

namespace ostrel {
namespace {

// Each byte string has exactly one accepted text. "f" is 01100110, which splits into 011001 (Z)
// and 10 plus four unused zero bits (g); "Zh" sets the last unused bit and would decode to the
// same byte, so it must be refused.
TEST(Base64, EncodesWithoutPaddingAndReadsOnlyCanonicalText) {
  EXPECT_EQ(encodeBase64NoPad(""), "");
  EXPECT_EQ(encodeBase64NoPad("f"), "Zg");
  EXPECT_EQ(encodeBase64NoPad("fo"), "Zm8");
  EXPECT_EQ(encodeBase64NoPad("foo"), "Zm9v");
  // These bytes reach the end of the alphabet and show that it is the standard one with "/", not
  // the URL form with "_".
  EXPECT_EQ(encodeBase64NoPad("\xff\xfe"), "//4");
  struct Case {
    const char* text;
    bool readable;
  } const cases[] = {
      {"", true},      {"Zg", true},   {"Zm8", true},   {"Zm9v", true}, {"//4", true},
      {"Zg==", false},  // padding
      {"Zh", false},    // unused bits set: not canonical
      {"Zm9", false},   // unused bits set
      {"Z", false},     // no encoding has this length
      {"Zm9v\n", false}, {"Zm-v", false}, {"Zm_v", false}, {"Zm v", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeBase64NoPad(c.text);
    EXPECT_EQ(decoded.has_value(), c.readable);
    if (decoded) {
      // Writing the decoded bytes again has to give the very same text, which ties the reader's
      // idea of canonical to the writer's output.
      EXPECT_EQ(encodeBase64NoPad(*decoded), c.text);
    }
  }
}

// The format's own example key pair.
constexpr const char* kExampleIdentity = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
constexpr const char* kExampleRecipient = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";

// Only the private key is parsed at first; its recipient field must then equal the published
// public key, so the test covers the derivation as well as both text forms.
TEST(AgeKeys, ReadAndWriteTheFormatsExampleKeys) {
  auto identity = parseAgeIdentity(kExampleIdentity);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(formatAgeIdentity(*identity).view(), kExampleIdentity);
  EXPECT_EQ(formatAgeRecipient(identity->recipient), kExampleRecipient);
  auto recipient = parseAgeRecipient(kExampleRecipient);
  ASSERT_TRUE(recipient) << recipient.error().message();
  EXPECT_EQ(*recipient, identity->recipient);
  // Lower case is the same key.
  std::string lower = kExampleIdentity;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parseAgeIdentity(lower));
}

// Every expected reason is a fixed text without the input in it. That matters most for the row
// that passes a private key where a public one belongs: the key must not end up in an error
// message.
TEST(AgeKeys, RefuseEveryOtherFormWithoutRepeatingIt) {
  std::string flipped = kExampleRecipient;
  // Replaces the character by another one of the Bech32 alphabet (here "l" becomes "q"), so the
  // text stays well formed and only the checksum can give it away.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = kExampleRecipient;
  // Position 5 holds the letter "v"; a digit there would have no upper case and leave the key
  // valid. Bech32 allows all upper or all lower case, but not a mixture.
  mixed[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[5])));
  // It begins with "age1" like an ordinary recipient, so the longer prefix has to be recognised
  // for the user to get this specific reason.
  const std::string pq =
      "age1pq1x34nzsvr0rxjsgdn8zgyhfe8j7ceq5r9rdelkjuh3y235jzxshfg87pzf5zrqtzdxz95paef6caq5aapdmwjjqpjf";
  struct Case {
    std::string text;
    std::string reason;
  } const cases[] = {
      {flipped, "age 公钥格式错误 (Bech32 校验失败)"},
      {mixed, "age 公钥格式错误 (Bech32 校验失败)"},
      {std::string(kExampleRecipient).substr(0, 40), "age 公钥格式错误 (Bech32 校验失败)"},
      {pq, "不支持后量子公钥 (age1pq1…)，请使用 X25519 公钥 (age1…)"},
      {kExampleIdentity, "不是 age 公钥 (应以 age1 开头)"},
      {"", "不是 age 公钥 (应以 age1 开头)"},
      // A valid Bech32 string under the right prefix, but 20 bytes long.
      {encodeBech32("age", std::string(20, 'x')), "age 公钥长度错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseAgeRecipient(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.reason);
  }
  // A private key cut short gets one general reason, without the detail that public keys get.
  auto id = parseAgeIdentity(std::string(kExampleIdentity).substr(0, 60));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "age 私钥格式错误");
}

// Goes from a generated key through the written file and back, comparing the public halves.
// Comment lines, blank lines and CRLF endings are accepted when reading.
TEST(AgeKeys, IdentityFileAsAgeKeygenWritesIt) {
  auto identity = generateAgeIdentity();
  ASSERT_TRUE(identity);
  const SecretBytes file = formatAgeIdentityFile(*identity, "2025-01-03T09:05:07Z");
  auto read = parseAgeIdentityFile(file.view());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].recipient, identity->recipient);
  EXPECT_TRUE(parseAgeIdentityFile(std::string("# c\r\n\r\n") + kExampleIdentity + "\r\n"));
  auto bad = parseAgeIdentityFile(std::string("# c\n") + kExampleIdentity + "\nage1xyz\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "身份文件第 3 行不是 age X25519 私钥");
  // A file with no key in it is an error and not an empty list, so a caller cannot go on without
  // any key.
  EXPECT_EQ(parseAgeIdentityFile("# nothing\n").error().message(), "身份文件中没有 age 私钥");
}

// Vectors of the age test kit (the headers; each file key is
// "YELLOW SUBMARINE"). expect: success, no match (no stanza opens), or
// header failure.
enum class Expect { Success, NoMatch, HeaderFailure };
// The strings may be empty but not null, because the test reads the first character to see whether
// a key is given.
struct KitCase {
  const char* name;
  Expect expect;
  const char* identity;    // empty: none
  const char* passphrase;  // empty: none
  const char* header;
};

constexpr const char* kKitIdentity = "AGE-SECRET-KEY-1XMWWC06LY3EE5RYTXM9MFLAZ2U56JJJ36S0MYPDRWSVLUL66MV4QX3S7F6";

// NoMatch means that the header is sound but the key opens nothing: x25519_bad_tag differs from
// x25519 in the last two characters of the body, and of course in the MAC. HeaderFailure means
// that the header has to be refused whatever the key. A scrypt stanza must stand alone, so it
// fails beside an X25519 stanza or a second scrypt one. The grease rows show the opposite rule:
// stanzas of an unknown type are passed over, and their empty line is an empty body.
const KitCase kKitCases[] = {
    {"x25519", Expect::Success, kKitIdentity, "",
     "age-encryption.org/v1\n"
     "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc\n"
     "EmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw7U\n"
     "--- Vn+54jqiiUCE+WZcEVY3f1sqHjlu/z1LCQ/T7Xm7qI0\n"},
    {"x25519_grease", Expect::Success, kKitIdentity, "",
     "age-encryption.org/v1\n"
     "-> grease\n"
     "\n"
     "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc\n"
     "EmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw7U\n"
     "-> grease\n"
     "\n"
     "--- 7NLrfbRUZt6qK0pdtARUf59dHwo12ReldjJKjMlbE3I\n"},
    {"x25519_multiple_recipients", Expect::Success, kKitIdentity, "",
     "age-encryption.org/v1\n"
     "-> X25519 ajtqAvDEkVNr2B7zUOtq2mAQXDSBlNrVAuM/dKb5sT4\n"
     "0evrK/HQXVsQ4YaDe+659l5OQzvAzD2ytLGHQLQiqxg\n"
     "-> X25519 0qC7u6AbLxuwnM8tPFOWVtWZn/ZZe7z7gcsP5kgA0FI\n"
     "T/PZg76MmVt2IaLntrxppzDnzeFDYHsHFcnTnhbRLQ8\n"
     "--- 7W07ef2PhsTAl74pn+9vSj/Xzukwa6SuTqMc16cdBk0\n"},
    {"x25519_bad_tag", Expect::NoMatch, kKitIdentity, "",
     "age-encryption.org/v1\n"
     "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc\n"
     "EmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw0o\n"
     "--- tG0k9bg4iIuBdMWb13n7FFYDzoBbtsLppNLhbh22aKg\n"},
    {"x25519_extra_argument", Expect::HeaderFailure, kKitIdentity, "",
     "age-encryption.org/v1\n"
     "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc 1234\n"
     "EmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw7U\n"
     "--- hQQySEUXL8pOuIOuw0qXzi66RphDJP9IKMNEChNJIPk\n"},
    {"x25519_low_order", Expect::HeaderFailure,
     "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0", "",
     "age-encryption.org/v1\n"
     "-> X25519 X5yVvKNQjCSx0LFVnIPvWwREXMRYHI6G2CJO3dCfEdc\n"
     "3E0NpFans/m0WLWF7+54ZBdNj3iqQqpraGDFiaRkvBA\n"
     "--- sXw327YMT1/ULXe+ZyRMbMY0Z2jnWHGgI9j1we6yQ8A\n"},
    {"scrypt_and_x25519", Expect::HeaderFailure,
     "AGE-SECRET-KEY-143WN7DCXU4G8R5AXQSSYD9AEPYDNT3HXSLWSPK36CDU6E8M59SSSAGZ3KG", "password",
     "age-encryption.org/v1\n"
     "-> X25519 ajtqAvDEkVNr2B7zUOtq2mAQXDSBlNrVAuM/dKb5sT4\n"
     "U+hKlJ4isweJ9PKG7pgscmG3cPASLgTw7SOBpbZ8x2U\n"
     "-> scrypt 3d9y0G+8q1ffPQ0xJJatIQ 10\n"
     "foZolxuhRSL7IG7oaR+456IzkHtvue7j4mUjh3DB6EI\n"
     "--- yp4Z0lV1LEdkm1+uDCuPUV+9hIXbPKrBXKQ/f5Y03As\n"},
    {"scrypt_double", Expect::HeaderFailure, "", "password",
     "age-encryption.org/v1\n"
     "-> scrypt rF0/NwblUHHTpgQgRpe5CQ 10\n"
     "gUjEymFKMVXQEKdMMHL24oYexjE3TIC0O0zGSqJ2aUY\n"
     "-> scrypt GzXG5ofdANo6w3msn3QsIQ 10\n"
     "OveITuwxakv7k2oLnioNYF4Bhgz9KZ36pb098wDoAv8\n"
     "--- a5d+4Ay1evJhoDskIzuTZV9bBgKk4573VZNfuoWJDPE\n"},
    {"scrypt_work_factor_23", Expect::HeaderFailure, "", "password",
     "age-encryption.org/v1\n"
     "-> scrypt rF0/NwblUHHTpgQgRpe5CQ 23\n"
     "qW9eVsT0NVb/Vswtw8kPIxUnaYmm9Px1dYmq2+4+qZA\n"
     "--- 38TpQMxQRRNMfmYYpBX6DDrPx4/QY5UmJnhPyVoX/cw\n"},
};

TEST(AgeTestKit, HeadersOpenAsTheKitExpects) {
  for (const KitCase& c : kKitCases) {
    SCOPED_TRACE(c.name);
    auto end = findAgeHeaderEnd(c.header);
    // The result has two levels: an error for data that is not an age file, and an empty optional
    // when the end has not been reached yet. Both are tested before the offset is read through the
    // double dereference.
    ASSERT_TRUE(end && *end) << "header end";
    // The end lies just past the line break of the MAC line. The table holds headers without a
    // payload, so that is the length of the whole text.
    EXPECT_EQ(**end, std::string_view(c.header).size());
    AgeKeys keys;
    if (*c.identity) keys.identities.push_back(*parseAgeIdentity(c.identity));
    if (*c.passphrase) keys.passphrase = SecretBytes(c.passphrase);
    auto header = parseAgeHeader(c.header);
    // A header may be refused while it is parsed or only when its stanzas are opened. Both
    // outcomes are folded into one result, because the table says that it fails and not at which
    // step.
    Result<SecretBytes> fileKey = header ? unwrapFileKey(*header, keys) : std::unexpected(header.error());
    switch (c.expect) {
      case Expect::Success:
        ASSERT_TRUE(fileKey) << fileKey.error().message();
        EXPECT_EQ(fileKey->view(), "YELLOW SUBMARINE");
        // Writing the parsed stanzas again must reproduce the text the MAC is computed over; a
        // difference of one byte would make the MACs of written headers wrong.
        EXPECT_EQ(encodeAgeHeaderBody(header->stanzas), header->macInput);
        break;
      case Expect::NoMatch:
        ASSERT_FALSE(fileKey);
        EXPECT_TRUE(fileKey.error().is(ErrorKind::NoMatchingKey)) << fileKey.error().message();
        break;
      case Expect::HeaderFailure:
        ASSERT_FALSE(fileKey);
        // The message is left open here. What counts is that a damaged header is not reported as a
        // missing key, which would send the user looking for another one.
        EXPECT_FALSE(fileKey.error().is(ErrorKind::NoMatchingKey)) << fileKey.error().message();
        break;
    }
  }
}

// The scrypt stanzas of two kit headers, opened on their own: the passphrase
// "password" at work factor 2^10 gives the kit's file key.
TEST(AgeTestKit, ScryptStanzaGivesTheFileKey) {
  // Each text keeps one scrypt stanza of a kit header that had two stanzas, together with that
  // header's MAC line. The stanza can therefore open, but the MAC cannot match.
  const char* const headers[] = {
      "age-encryption.org/v1\n-> scrypt rF0/NwblUHHTpgQgRpe5CQ 10\n"
      "gUjEymFKMVXQEKdMMHL24oYexjE3TIC0O0zGSqJ2aUY\n--- a5d+4Ay1evJhoDskIzuTZV9bBgKk4573VZNfuoWJDPE\n",
      "age-encryption.org/v1\n-> scrypt 3d9y0G+8q1ffPQ0xJJatIQ 10\n"
      "foZolxuhRSL7IG7oaR+456IzkHtvue7j4mUjh3DB6EI\n--- yp4Z0lV1LEdkm1+uDCuPUV+9hIXbPKrBXKQ/f5Y03As\n",
  };
  for (const char* text : headers) {
    auto header = parseAgeHeader(text);
    ASSERT_TRUE(header) << header.error().message();
    // The MAC was made over the kit's whole header, so only the stanza is checked.
    AgeKeys keys;
    keys.passphrase = SecretBytes("password");
    auto fileKey = unwrapFileKey(*header, keys);
    ASSERT_FALSE(fileKey);
    // This error is the proof that the stanza opened: the MAC key is derived from the file key, so
    // the MAC can be checked only after the right passphrase has given that key.
    EXPECT_EQ(fileKey.error().message(), "age 头部 MAC 校验失败: 头部被篡改或损坏");
    keys.passphrase = SecretBytes("hunter2");
    auto wrong = unwrapFileKey(*header, keys);
    ASSERT_FALSE(wrong);
    // With a wrong passphrase no file key comes out, so the reason is the passphrase and the MAC
    // is not reached.
    EXPECT_EQ(wrong.error().message(), "口令错误");
  }
}

TEST(AgeHeader, RefusesEveryMalformedForm) {
  // The stanza and the MAC line below are those of the x25519 kit case and are well formed, so a
  // refusal comes from the part a row changes. No key is involved: parsing alone has to find the
  // fault.
  const std::string stanza =
      "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc\nEmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw7U\n";
  const std::string mac = "--- Vn+54jqiiUCE+WZcEVY3f1sqHjlu/z1LCQ/T7Xm7qI0\n";
  const std::string v1 = "age-encryption.org/v1\n";
  // Several rows turn on lengths. A body line of exactly 64 characters must be followed by a
  // shorter one, possibly empty; in "full last line" the MAC line is met there instead and fails
  // as base64. In "long body" the added "A" makes 44 characters, which is 33 bytes instead of 32.
  // A 32-byte MAC takes 43 characters with two bits unused, and ending it in "1" instead of "0"
  // sets one of them.
  struct Case {
    const char* what;
    std::string header;
    std::string reason;
  } const cases[] = {
      {"version", "age-encryption.org/v2\n" + stanza + mac, "不支持的 age 版本"},
      {"no stanza", v1 + mac, "头部没有接收者节"},
      {"no space after arrow", v1 + "->X25519 a\n\n" + mac, "节应以 \"-> \" 开头"},
      {"empty argument", v1 + "-> X25519  a\n\n" + mac, "节的参数为空"},
      {"trailing space", v1 + "-> grease \n\n" + mac, "节的参数为空"},
      {"carriage return", v1 + "-> grease\r\n\n" + mac, "节的参数含有无效字符"},
      {"missing body", v1 + "-> grease\n" + mac, "节的内容不是规范的 base64"},
      {"long body line", v1 + "-> grease\n" + std::string(68, 'A') + "\n\n" + mac, "节的内容行超过 64 列"},
      {"full last line", v1 + "-> grease\n" + std::string(64, 'A') + "\n" + mac, "节的内容不是规范的 base64"},
      {"padding", v1 + "-> grease\nZg==\n" + mac, "节的内容不是规范的 base64"},
      {"short share", v1 + "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDO\nEmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw7U\n" + mac,
       "X25519 节的临时公钥错误"},
      {"long body", v1 + "-> X25519 TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc\nEmECAEcKN+n/Vs9SbWiV+Hu0r+E8R77DdWYyd83nw7UA\n" + mac,
       "X25519 节的内容长度错误"},
      {"work factor with zero", v1 + "-> scrypt rF0/NwblUHHTpgQgRpe5CQ 010\nqW9eVsT0NVb/Vswtw8kPIxUnaYmm9Px1dYmq2+4+qZA\n" + mac,
       "scrypt 节的工作因子错误"},
      {"work factor hex", v1 + "-> scrypt rF0/NwblUHHTpgQgRpe5CQ 0xa\nqW9eVsT0NVb/Vswtw8kPIxUnaYmm9Px1dYmq2+4+qZA\n" + mac,
       "scrypt 节的工作因子错误"},
      {"mac without space", v1 + stanza + "---Vn+54jqiiUCE+WZcEVY3f1sqHjlu/z1LCQ/T7Xm7qI0\n", "MAC 行格式错误"},
      {"mac trailing space", v1 + stanza + "--- Vn+54jqiiUCE+WZcEVY3f1sqHjlu/z1LCQ/T7Xm7qI0 \n", "MAC 行格式错误"},
      {"mac not canonical", v1 + stanza + "--- Vn+54jqiiUCE+WZcEVY3f1sqHjlu/z1LCQ/T7Xm7qI1\n", "MAC 不是规范的 base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto header = parseAgeHeader(c.header);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "age 头部格式错误: " + c.reason);
  }
  EXPECT_EQ(findAgeHeaderEnd("PK\x03\x04").error().message(), "age 头部格式错误: 不是 age 加密文件");
  // This is a beginning of the version line, so the answer is still open: no error, but no end
  // either. The "PK" bytes above already differ at the first character and are refused at once.
  EXPECT_EQ(findAgeHeaderEnd("age-encr").value(), std::nullopt);
}

}  // namespace
}  // namespace ostrel
