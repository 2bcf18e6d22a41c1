#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel {

// What the answers of ranged downloads said of the whole object.
struct RangedObject {
  int64_t size = -1;  // the object's length, from Content-Range
  std::string etag;   // as sent, quotes included; may be empty
};

struct RangeOptions {
  CancelToken cancel = {};
  // The object as earlier answers named it: an answer for another length or
  // ETag fails, for the object has changed between the requests.
  std::optional<RangedObject> expect;
};

// Downloads bytes [first, last] of the object under `key`, handing them to
// `onBytes` in order as they arrive; nothing is held. Every answer must be a
// 206 whose Content-Range names exactly the bytes asked for (or a 200 of an
// object that is just those bytes). A request that fails is tried again from
// the byte reached, three attempts in all, with the restore download's
// pauses and warning line. A refusal (403), a missing object (404) or range
// (416), an answer for other bytes or a changed object, or an error of
// `onBytes` (returned unchanged) ends it at once; so does the cancel token
// (an error of kind Cancelled).
Result<RangedObject> downloadRange(const CosClient& client, const std::string& key, int64_t first,
                                   int64_t last,
                                   const std::function<Status(std::span<const char>)>& onBytes,
                                   const RangeOptions& options = {});

// "bytes FIRST-LAST/TOTAL", as a 206 answer names its part; nothing when the
// text is not of that form or its numbers do not fit together.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view text);

}  // namespace ostrel
