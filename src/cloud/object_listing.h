#pragma once

#include <functional>
#include <string>

#include "cloud/cos_client.h"
#include "core/error.h"

namespace ostrel {

// Lists every object under `prefix` in pages of up to 1000 keys and hands
// each page to `onPage`, in order. COS names the next marker on every
// truncated page; should one come without it, the page's last key serves. A
// failed request fails the listing with its error; a truncated page that
// neither moves the marker on nor holds a key fails it with
// "列表页标记为未完，却没有给出下一页的起点".
// Every request gets `limits`.
Status listObjectPages(const CosClient& client, const std::string& prefix,
                       const std::function<void(const ListObjectsResult&)>& onPage,
                       const RequestLimits& limits = {});

}  // namespace ostrel
