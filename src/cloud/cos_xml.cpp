/*
 * Turns COS XML answers into the structs callers use, and builds the one request document sent
 * back. The two listing parsers work alike: load the text, find the root element, read the
 * encoding flag once, then pass keys and key markers through a shared reader that decodes them
 * when the flag is set. pugixml gives empty text for an absent element, so the code tests
 * explicitly for whatever must be present. No state is kept between calls.
 */
#include "cloud/cos_xml.h"

#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "util/ascii.h"

namespace ostrel {
namespace {

// A value of a document with EncodingType url: "%XX" is the byte XX and "+"
// a space. Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // The count includes the "%" itself, so "%4" at the end leaves 2 and is refused. This also
      // keeps the two reads below inside the text.
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hexDigitValue(text[i + 1]);
      const int lo = hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". Bytes above 127 are appended one by one, so a
      // multi-byte UTF-8 character comes back whole.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// Reads the text of `node`, decoded when the document is url-encoded.
bool readValue(pugi::xml_node node, bool encoded, std::string& out) {
  // An absent node yields "" here, not null, so this function cannot tell a missing element from
  // an empty one.
  const char* text = node.text().get();
  if (!encoded) {
    out = text;
    return true;
  }
  std::optional<std::string> decoded = urlDecode(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

bool urlEncoded(pugi::xml_node root) {
  return std::string_view(root.child("EncodingType").text().get()) == "url";
}

}  // namespace

Result<ListObjectsResult> parseListObjects(std::string_view xml) {
  pugi::xml_document doc;
  // load_buffer parses a private copy, so the text need not end in a zero byte. An empty body
  // counts as a parse failure.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return std::unexpected(Error(absl::StrCat("解析 COS 列举结果失败: ", parsed.description(),
                                              " (位置 ", parsed.offset, ")")));
  }
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return std::unexpected(Error("解析 COS 列举结果失败: 缺少 ListBucketResult 元素"));
  const bool encoded = urlEncoded(root);
  ListObjectsResult result;
  for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    pugi::xml_node key = c.child("Key");
    if (!key) return std::unexpected(Error("解析 COS 列举结果失败: Contents 缺少 Key"));
    // The slot is added before decoding; on failure the whole result is dropped, so no half-read
    // key gets out.
    if (!readValue(key, encoded, result.Keys.emplace_back())) {
      return std::unexpected(Error("解析 COS 列举结果失败: Key 的 URL 编码无效"));
    }
    int64_t size = -1;
    // The reset matters because a failed SimpleAtoi may still have written to size. "12" gives 12;
    // "", "abc" and "-5" all give -1. One push per key keeps Sizes aligned with Keys.
    if (!absl::SimpleAtoi(c.child("Size").text().get(), &size) || size < 0) size = -1;
    result.Sizes.push_back(size);
  }
  std::string truncated = root.child("IsTruncated").text().get();
  // A missing flag is an error too, since taking it as false would pass off a partial listing as
  // complete.
  if (truncated != "true" && truncated != "false") {
    return std::unexpected(
        Error(absl::StrCat("解析 COS 列举结果失败: IsTruncated 的值无效: \"", truncated, "\"")));
  }
  result.IsTruncated = truncated == "true";
  if (!readValue(root.child("NextMarker"), encoded, result.NextMarker)) {
    return std::unexpected(Error("解析 COS 列举结果失败: NextMarker 的 URL 编码无效"));
  }
  return result;
}

Result<ListMultipartUploadsResult> parseListMultipartUploads(std::string_view xml) {
  const char* const kFailed = "解析分块上传列表失败: ";
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return std::unexpected(
        Error(absl::StrCat(kFailed, parsed.description(), " (位置 ", parsed.offset, ")")));
  }
  pugi::xml_node root = doc.child("ListMultipartUploadsResult");
  if (!root)
    return std::unexpected(Error(absl::StrCat(kFailed, "缺少 ListMultipartUploadsResult 元素")));
  const bool encoded = urlEncoded(root);
  ListMultipartUploadsResult result;
  for (pugi::xml_node u = root.child("Upload"); u; u = u.next_sibling("Upload")) {
    MultipartUploadInfo& info = result.Uploads.emplace_back();
    // The presence test comes first because readValue would accept a missing Key as an empty one.
    if (!u.child("Key") || !readValue(u.child("Key"), encoded, info.Key)) {
      return std::unexpected(Error(absl::StrCat(kFailed, "Upload 的 Key 缺少或 URL 编码无效")));
    }
    // Taken as it stands even in a url-encoded document, so a "+" in an id stays a "+".
    // NextUploadIdMarker below is treated the same way.
    info.UploadId = u.child("UploadId").text().get();
    if (info.UploadId.empty()) {
      return std::unexpected(Error(absl::StrCat(kFailed, "Upload 缺少 UploadId")));
    }
    info.Initiated = u.child("Initiated").text().get();
  }
  std::string truncated = root.child("IsTruncated").text().get();
  if (truncated != "true" && truncated != "false") {
    return std::unexpected(
        Error(absl::StrCat(kFailed, "IsTruncated 的值无效: \"", truncated, "\"")));
  }
  result.IsTruncated = truncated == "true";
  if (!readValue(root.child("NextKeyMarker"), encoded, result.NextKeyMarker)) {
    return std::unexpected(Error(absl::StrCat(kFailed, "NextKeyMarker 的 URL 编码无效")));
  }
  result.NextUploadIdMarker = root.child("NextUploadIdMarker").text().get();
  return result;
}

std::optional<CosErrorInfo> parseCosError(std::string_view xml) {
  pugi::xml_document doc;
  // Unparseable text is an ordinary outcome here, not an error, as callers pass bodies that may
  // not be XML.
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  pugi::xml_node root = doc.child("Error");
  if (!root) return std::nullopt;
  return CosErrorInfo{root.child("Code").text().get(), root.child("Message").text().get(),
                      root.child("RequestId").text().get()};
}

Result<std::string> parseInitiateMultipartUpload(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return std::unexpected(
        Error(absl::StrCat("解析分块上传初始化结果失败: ", parsed.description())));
  }
  // Lookups on a null node give null nodes, so a wrong root, a missing UploadId and an empty one
  // all end in the check below.
  std::string id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().get();
  if (id.empty()) return std::unexpected(Error("解析分块上传初始化结果失败: 缺少 UploadId"));
  return id;
}

std::string completeMultipartUploadXml(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  for (const auto& part : parts) {
    pugi::xml_node p = root.append_child("Part");
    p.append_child("PartNumber").text().set(part.PartNumber);
    p.append_child("ETag").text().set(part.ETag.c_str());
  }
  std::ostringstream out;
  // Raw format adds no indentation or line breaks between elements.
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

Status parseCompleteMultipartUpload(std::string_view xml) {
  // Tried first so that the code, message and request id reach the caller; the check below would
  // report only a missing element.
  if (auto info = parseCosError(xml)) {
    std::string text = "COS 返回错误";
    if (!info->code.empty()) absl::StrAppend(&text, " ", info->code);
    if (!info->message.empty()) absl::StrAppend(&text, ": ", info->message);
    if (!info->requestId.empty()) absl::StrAppend(&text, " (RequestId: ", info->requestId, ")");
    return std::unexpected(Error(std::move(text)));
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size()) || !doc.child("CompleteMultipartUploadResult")) {
    return std::unexpected(
        Error("解析分块上传完成结果失败: 缺少 CompleteMultipartUploadResult 元素"));
  }
  return ok();
}

}  // namespace ostrel
