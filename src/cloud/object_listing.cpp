#include "cloud/object_listing.h"

#include <utility>

namespace ostrel {
namespace {

constexpr int kPageSize = 1000;

}  // namespace

Status listObjectPages(const CosClient& client, const std::string& prefix,
                       const std::function<void(const ListObjectsResult&)>& onPage,
                       const RequestLimits& limits) {
  // Keys come url-encoded and are decoded, so that a key with a control
  // character arrives as itself.
  ListObjectsOptions options{
      .Prefix = prefix, .Marker = "", .MaxKeys = kPageSize, .EncodingType = "url"};
  for (bool firstPage = true;; firstPage = false) {
    Result<ListObjectsResult> page = client.listObjects(options, limits);
    if (!page) return std::unexpected(std::move(page.error()));
    onPage(*page);
    if (!page->IsTruncated) return ok();
    std::string next = !page->NextMarker.empty() ? page->NextMarker
                       : !page->Keys.empty()     ? page->Keys.back()
                                                 : std::string();
    if (next.empty() || (!firstPage && next == options.Marker)) {
      return std::unexpected(Error("列表页标记为未完，却没有给出下一页的起点"));
    }
    options.Marker = std::move(next);
  }
}

}  // namespace ostrel
