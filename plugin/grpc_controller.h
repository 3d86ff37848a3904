// The "GRPCController" service: lets the host stop the plugin.
//
// Shutdown stops the gRPC server at once (from another thread, so that the
// call itself can return). The controller does not own the server; the
// server owns the controller and outlives every call to it.
#pragma once

#include "plugin/grpc_controller.grpc.pb.h"

namespace plugin {

class GRPCServer;

class grpcControllerServer final : public proto::GRPCController::Service {
 public:
  explicit grpcControllerServer(GRPCServer* server) : server_(server) {}

  grpc::Status Shutdown(grpc::ServerContext* context, const proto::Empty* request,
                        proto::Empty* reply) override;

 private:
  GRPCServer* const server_;
};

}  // namespace plugin
