// An age file from outside (a backup object, an identity file): the header
// parser and the streaming reader, fed in pieces of sizes the input picks.
// A header that parses is written back byte for byte; the reader returns an
// error value or the plaintext, and the check without a key never refuses a
// file the reader opened. The same bytes read as an identity file give
// identities or an error whose text holds none of the file's lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/age_stream.h"
#include "fuzz_check.h"

namespace {

struct CountingSink final : ostrel::ByteSink {
  size_t bytes = 0;
  ostrel::Status write(std::span<const char> data) override {
    bytes += data.size();
    return ostrel::ok();
  }
  ostrel::Status close() override { return ostrel::ok(); }
};

// The format's example identity: inputs made for it reach the payload.
const ostrel::AgeIdentity& exampleIdentity() {
  static const ostrel::AgeIdentity id =
      *ostrel::parseAgeIdentity("AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX");
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 97;  // 1 to about 25 KiB
  const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto end = ostrel::findAgeHeaderEnd(file); end && *end) {
    auto header = ostrel::parseAgeHeader(std::string_view(file).substr(0, **end));
    if (header) {
      check(ostrel::encodeAgeHeaderBody(header->stanzas) == header->macInput, "header written back",
            header->macInput);
    } else {
      check(header.error().message().starts_with("age 头部格式错误: "), "header error text",
            header.error().message());
    }
  }

  if (auto identities = ostrel::parseAgeIdentityFile(file); !identities) {
    const std::string& text = identities.error().message();
    check(text == "身份文件中没有 age 私钥" ||
              (text.starts_with("身份文件第 ") && text.ends_with(" 行不是 age X25519 私钥")),
          "identity file error text", text);
  } else {
    check(!identities->empty(), "an identity file that reads has an identity");
  }

  CountingSink out;
  ostrel::AgeKeys keys;
  keys.identities.push_back(exampleIdentity());
  auto reader = ostrel::AgeDecryptor::create(std::move(keys), out);
  auto checker = ostrel::AgeDecryptor::createCheckOnly();
  ostrel::Status read = ostrel::ok(), checked = ostrel::ok();
  for (size_t i = 0; i < file.size(); i += piece) {
    std::span<const char> part(file.data() + i, std::min(piece, file.size() - i));
    if (read) read = reader->write(part);
    if (checked) checked = checker->write(part);
  }
  if (read) read = reader->close();
  if (checked) checked = checker->close();
  if (!read) check(!read.error().message().empty(), "reader error has a text");
  if (read) check(bool(checked), "check refuses what the reader opened", checked ? "" : checked.error().message());
  return 0;
}
