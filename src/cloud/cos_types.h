#pragma once

// The values that COS requests take and answers give, shared by the client
// and the XML documents it reads and writes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct ListObjectsOptions {
  std::string Prefix;
  std::string Marker;
  int MaxKeys = 0;  // 0: not sent
  // "url": COS sends the keys url-encoded and they are decoded on arrival,
  // so that a key with a control character arrives as itself (XML would
  // turn a carriage return into a line feed). Empty: not sent.
  std::string EncodingType;
  // With all fields empty/zero the request carries no query options at all.
};

struct ListObjectsResult {
  std::vector<std::string> Keys;  // the Key of every Contents entry, in order
  std::vector<int64_t> Sizes;     // beside Keys: each entry's Size, -1 when missing or unreadable
  bool IsTruncated = false;
  std::string NextMarker;
};

// One multipart upload in progress, as List Multipart Uploads names it.
struct MultipartUploadInfo {
  std::string Key;
  std::string UploadId;
  std::string Initiated;  // ISO 8601, as COS sends it ("2026-12-15T08:00:00.000Z")
};

struct ListMultipartUploadsResult {
  std::vector<MultipartUploadInfo> Uploads;
  bool IsTruncated = false;
  std::string NextKeyMarker;
  std::string NextUploadIdMarker;
};

// What COS answered for a stored object or part.
struct ObjectAnswer {
  std::string ETag;                      // as sent, quotes included; may be empty
  std::optional<std::string> Crc64ecma;  // x-cos-hash-crc64ecma; absent on servers without it
};

// One uploaded part, as Complete Multipart Upload lists it.
struct CompletedPart {
  int PartNumber = 0;
  std::string ETag;
};

}  // namespace ostrel
