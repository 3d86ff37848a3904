#include "plugin/grpc_controller.h"

#include "plugin/grpc_server.h"

namespace plugin {

grpc::Status grpcControllerServer::Shutdown(grpc::ServerContext*, const proto::Empty*,
                                            proto::Empty*) {
  // The stop gives running calls a moment before it cancels them and closes
  // their connections, so this call's reply still goes out.
  server_->Stop();
  return grpc::Status::OK;
}

}  // namespace plugin
