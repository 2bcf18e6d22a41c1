/*
 * Builds clients around an empty transport, ignoring the configuration, so createCOSClient
 * succeeds without any settings being checked.
 */
#include "cloud/cos_client.h"

namespace ostrel {

class CosTransport {};

CosClient::CosClient(std::unique_ptr<CosTransport> transport) : transport_(std::move(transport)) {}
CosClient::~CosClient() = default;

Result<std::shared_ptr<CosClient>> createCOSClient(const Config&) {
  return std::shared_ptr<CosClient>(new CosClient(std::make_unique<CosTransport>()));
}

}  // namespace ostrel
