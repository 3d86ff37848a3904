#include "tests/plugin/probe_service.h"

namespace plugintest {

grpc::Status ProbeService::Echo(grpc::ServerContext*, const probe::Blob* request,
                                probe::Blob* reply) {
  reply->set_data(request->data());
  return grpc::Status::OK;
}

grpc::Status ProbeService::Hang(grpc::ServerContext*, const probe::Blob*, probe::Blob*) {
  hanging_.fetch_add(1);
  if (logger_) logger_->Info("probe call hanging");
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return released_; });
  return grpc::Status::OK;
}

void ProbeService::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

}  // namespace plugintest
