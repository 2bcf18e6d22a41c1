#include "cloud/cos_client.h"

#include "absl/strings/str_cat.h"
#include "cloud/cos_transport.h"
#include "cloud/cos_xml.h"
#include "core/log.h"

namespace ostrel {

CosClient::CosClient(std::unique_ptr<CosTransport> transport) : transport_(std::move(transport)) {}
CosClient::~CosClient() = default;

const std::string& CosClient::bucketEndpoint() const { return transport_->bucketEndpoint(); }
const std::string& CosClient::serviceEndpoint() const { return transport_->serviceEndpoint(); }

Result<ListObjectsResult> CosClient::listObjects(const ListObjectsOptions& options) const {
  CosRequest request;
  request.method = "GET";
  if (!options.Prefix.empty()) request.query.emplace_back("prefix", options.Prefix);
  if (!options.Marker.empty()) request.query.emplace_back("marker", options.Marker);
  if (options.MaxKeys != 0) request.query.emplace_back("max-keys", absl::StrCat(options.MaxKeys));
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return parseListObjects(response->body);
}

Status CosClient::putObject(const std::string& key, BodyReader& body, int64_t contentLength) const {
  CosRequest request;
  request.method = "PUT";
  request.key = key;
  request.body = &body;
  request.contentLength = contentLength;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return ok();
}

Status CosClient::deleteObject(const std::string& key) const {
  CosRequest request;
  request.method = "DELETE";
  request.key = key;
  auto response = transport_->send(request);
  if (!response) return std::unexpected(response.error());
  return ok();
}

Result<std::shared_ptr<CosClient>> createCOSClientWithSettings(const Config& cfg,
                                                               const TransportSettings& settings) {
  auto transport = CosTransport::create(cfg.Cos, settings);
  if (!transport) return std::unexpected(transport.error());
  return std::shared_ptr<CosClient>(new CosClient(std::move(*transport)));
}

Result<std::shared_ptr<CosClient>> createCOSClient(const Config& cfg) {
  return createCOSClientWithSettings(cfg, TransportSettings{});
}

Status testCOSConnection(const CosClient& client, const std::string& /*bucket*/) {
  printLog("check", "正在测试 COS 连接...");
  if (auto listed = client.listObjects(ListObjectsOptions{}); !listed) {
    return std::unexpected(Error::wrap("COS 连接测试失败: %w", listed.error()));
  }
  printLog("check", "COS 连接成功");
  return ok();
}

}  // namespace ostrel
