#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"
#include "restore/byte_pipe.h"

namespace ostrel {

// What a finished download proved.
struct DownloadReceipt {
  int64_t size = 0;  // bytes of the object, whose CRC-64 matched
};

// Downloads the object under `key` into `out`, for one consumer on another
// thread, and closes `out` with the verdict: the end of the stream when the
// whole object arrived and its CRC-64 equals x-cos-hash-crc64ecma, else the
// error (an answer without that header included). The same verdict is
// returned.
//
// Logs "下载进度: ..." lines at level download with the upload's format and
// cadence (the first piece of each attempt, then at most once per
// `interval` while bytes arrive, and the last). A request that fails is tried again from the
// byte reached with a Range request, three attempts in all, after the
// upload's pauses and with its kind of warning line. An answer that shows a
// changed object (another length or CRC), a CRC that does not match, a
// refusal (403), a missing object (404) or range (416), or a consumer that
// abandoned the stream ends it at once; so does `cancel` (error of kind
// Cancelled).
Result<DownloadReceipt> downloadObject(const CosClient& client, const std::string& key,
                                       BytePipe& out, absl::Duration interval,
                                       const CancelToken& cancel = {});

}  // namespace ostrel
