// The gRPC health service of the plugin (the standard protocol's Check).
//
// The status table starts with "" as SERVING; the server adds "plugin".
// Every method may be called from any thread; the table has its own lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"

namespace plugin {

class HealthServer final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthServer();

  void SetServingStatus(const std::string& service, ServingStatus status);

  // A known name answers its status; any other fails with NOT_FOUND
  // "unknown service".
  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;

 private:
  std::mutex mu_;
  std::map<std::string, ServingStatus> statuses_;
};

}  // namespace plugin
