#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cos_types.h"
#include "core/error.h"

namespace ostrel {

// The ListBucketResult document of GET Bucket: every Contents/Key in order,
// IsTruncated and NextMarker (empty when absent). When the document says
// EncodingType url, the keys and the marker are decoded ("%0D" is a
// carriage return, "+" a space), so that a key holds every byte as stored.
Result<ListObjectsResult> parseListObjects(std::string_view xml);

// The ListMultipartUploadsResult document of GET /?uploads, decoded the
// same way: every Upload's Key, UploadId and Initiated, in order.
Result<ListMultipartUploadsResult> parseListMultipartUploads(std::string_view xml);

// What a COS error document says. Fields missing from it stay empty.
struct CosErrorInfo {
  std::string code;
  std::string message;
  std::string requestId;
};

// The Error document of a failed request, or nothing when the body is not one.
std::optional<CosErrorInfo> parseCosError(std::string_view xml);

// The UploadId of an InitiateMultipartUploadResult document.
Result<std::string> parseInitiateMultipartUpload(std::string_view xml);

// The CompleteMultipartUpload request document for these parts, in the order given.
std::string completeMultipartUploadXml(const std::vector<CompletedPart>& parts);

// Checks the answer of Complete Multipart Upload: a CompleteMultipartUploadResult
// document, or an Error document (a failure even with status 200).
Status parseCompleteMultipartUpload(std::string_view xml);

}  // namespace ostrel
