#include "plugin/grpc_controller.h"

#include "plugin/grpc_server.h"

namespace plugin {

grpc::Status grpcControllerServer::Shutdown(grpc::ServerContext*, const proto::Empty*,
                                            proto::Empty*) {
  // The stop closes the connection that carries this call, so the host may
  // never see the reply.
  server_->Stop();
  return grpc::Status::OK;
}

}  // namespace plugin
