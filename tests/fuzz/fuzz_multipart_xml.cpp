// The answers of the multipart upload as a hostile or broken server sends
// them (Initiate, Complete, List Multipart Uploads): a result or an error
// value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cos_xml.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);

  auto id = ostrel::parseInitiateMultipartUpload(xml);
  if (!id) {
    check(id.error().message().starts_with("解析分块上传初始化结果失败"), "initiate error text",
          id.error().message());
  } else {
    check(!id->empty() && id->size() <= size, "upload id within the document", *id);
  }

  (void)ostrel::parseCompleteMultipartUpload(xml);

  auto uploads = ostrel::parseListMultipartUploads(xml);
  if (!uploads) {
    check(uploads.error().message().starts_with("解析分块上传列表失败"), "listing error text",
          uploads.error().message());
  } else {
    for (const auto& u : uploads->Uploads) {
      // A decoded key is never longer than its text in the document.
      check(u.Key.size() <= size, "key within the document", u.Key);
      check(!u.UploadId.empty(), "every upload has an id");
    }
  }
  return 0;
}
