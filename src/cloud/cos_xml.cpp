#include "cloud/cos_xml.h"

#include <pugixml.hpp>
#include <sstream>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace ostrel {

Result<ListObjectsResult> parseListObjects(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return std::unexpected(Error(absl::StrCat("解析 COS 列举结果失败: ", parsed.description(),
                                              " (位置 ", parsed.offset, ")")));
  }
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return std::unexpected(Error("解析 COS 列举结果失败: 缺少 ListBucketResult 元素"));
  ListObjectsResult result;
  for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    pugi::xml_node key = c.child("Key");
    if (!key) return std::unexpected(Error("解析 COS 列举结果失败: Contents 缺少 Key"));
    result.Keys.emplace_back(key.text().get());
    int64_t size = -1;
    if (!absl::SimpleAtoi(c.child("Size").text().get(), &size) || size < 0) size = -1;
    result.Sizes.push_back(size);
  }
  std::string truncated = root.child("IsTruncated").text().get();
  if (truncated != "true" && truncated != "false") {
    return std::unexpected(
        Error(absl::StrCat("解析 COS 列举结果失败: IsTruncated 的值无效: \"", truncated, "\"")));
  }
  result.IsTruncated = truncated == "true";
  result.NextMarker = root.child("NextMarker").text().get();
  return result;
}

std::optional<CosErrorInfo> parseCosError(std::string_view xml) {
  pugi::xml_document doc;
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
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

Status parseCompleteMultipartUpload(std::string_view xml) {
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
