/*
 * Answers health checks from a status table guarded by one mutex, which setting a status and
 * checking one both take.
 */
#include "plugin/health.h"

namespace plugin {

HealthServer::HealthServer() { statuses_[""] = grpc::health::v1::HealthCheckResponse::SERVING; }

void HealthServer::SetServingStatus(const std::string& service, ServingStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_[service] = status;
}

grpc::Status HealthServer::Check(grpc::ServerContext*,
                                 const grpc::health::v1::HealthCheckRequest* request,
                                 grpc::health::v1::HealthCheckResponse* response) {
  std::lock_guard<std::mutex> lock(mu_);
  // Looking up with find keeps an unknown name from being added to the table, as operator[] would
  // do.
  auto it = statuses_.find(request->service());
  if (it == statuses_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  response->set_status(it->second);
  return grpc::Status::OK;
}

}  // namespace plugin
