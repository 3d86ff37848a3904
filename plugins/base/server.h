// The base plugin service: translates the host's BasePlugin calls into calls
// on a BasePlugin object and back.
//
// A basePluginServer holds only its two references and takes no lock; the
// gRPC server calls it from many threads at once, and every call goes
// straight to the plugin object, which guards its own state. The server
// shares ownership of the plugin object; the broker, owned by the serving
// layer, must outlive it (this service does not use it).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "plugins/base/base.h"
#include "plugins/base/proto/base.grpc.pb.h"

namespace plugin {
class GRPCBroker;
}

namespace base {

namespace proto = ::corvane::tarvo::plugins::base::proto;

class basePluginServer final : public proto::BasePlugin::Service {
 public:
  basePluginServer(plugin::GRPCBroker* broker, std::shared_ptr<BasePlugin> impl);

  grpc::Status PluginInfo(grpc::ServerContext* context, const proto::PluginInfoRequest* request,
                          proto::PluginInfoResponse* reply) override;
  grpc::Status ConfigSchema(grpc::ServerContext* context, const proto::ConfigSchemaRequest* request,
                            proto::ConfigSchemaResponse* reply) override;
  grpc::Status SetConfig(grpc::ServerContext* context, const proto::SetConfigRequest* request,
                         proto::SetConfigResponse* reply) override;

 private:
  plugin::GRPCBroker* broker_;  // not used by this service
  std::shared_ptr<BasePlugin> impl_;
};

}  // namespace base
