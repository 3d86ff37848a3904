/*
 * Each RPC handler asks impl_ for a result, turns a failure into a gRPC status through ToStatus,
 * and otherwise copies the values into the reply message. SetConfig runs the other way: it builds
 * a Config from the request, after asking the plugin for its type to decide which agent settings
 * to pass on. The handlers keep nothing between calls.
 */
#include "plugins/base/server.h"

#include <string>
#include <utility>

namespace base {

namespace {

// Errors reach the host as status Unknown with the error's text.
grpc::Status ToStatus(const common::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

// Matches the whole text exactly; any other type, the empty string included, becomes an error that
// quotes it.
common::Result<proto::PluginType> PluginTypeToProto(const std::string& type) {
  if (type == kPluginTypeDevice) return proto::DEVICE;
  if (type == kPluginTypeDriver) return proto::DRIVER;
  return common::Errorf("plugin is of unknown type: %s", common::Quote(type).c_str());
}

// The agent settings of the request, or null when it carries none.
std::shared_ptr<AgentConfig> AgentConfigFromProto(const proto::SetConfigRequest& request) {
  if (!request.has_tarvo_config()) return nullptr;
  auto config = std::make_shared<AgentConfig>();
  // Without a driver section the result is a non-null AgentConfig whose Driver is null, distinct
  // from the null returned above.
  if (request.tarvo_config().has_driver()) {
    const proto::TarvoDriverConfig& driver = request.tarvo_config().driver();
    auto converted = std::make_shared<ClientDriverConfig>();
    converted->ClientMaxPort = driver.clientmaxport();
    converted->ClientMinPort = driver.clientminport();
    config->Driver = std::move(converted);
  }
  return config;
}

}  // namespace

basePluginServer::basePluginServer(plugin::GRPCBroker* broker, std::shared_ptr<BasePlugin> impl)
    : broker_(broker), impl_(std::move(impl)) {
  (void)broker_;
}

grpc::Status basePluginServer::PluginInfo(grpc::ServerContext*, const proto::PluginInfoRequest*,
                                          proto::PluginInfoResponse* reply) {
  common::Result<PluginInfoResponse> info = impl_->PluginInfo();
  if (!info.ok()) return ToStatus(info.error());
  // Converted before the reply is touched, so an unknown type returns an error with no field set.
  common::Result<proto::PluginType> type = PluginTypeToProto(info->Type);
  if (!type.ok()) return ToStatus(type.error());
  reply->set_type(*type);
  for (const std::string& version : info->PluginApiVersions) {
    reply->add_plugin_api_versions(version);
  }
  reply->set_plugin_version(info->PluginVersion);
  reply->set_name(info->Name);
  return grpc::Status::OK;
}

grpc::Status basePluginServer::ConfigSchema(grpc::ServerContext*, const proto::ConfigSchemaRequest*,
                                            proto::ConfigSchemaResponse* reply) {
  common::Result<veskspec::SpecPtr> spec = impl_->ConfigSchema();
  if (!spec.ok()) return ToStatus(spec.error());
  // A plugin without a schema still gets OK; the reply's spec field just stays unset.
  if (*spec != nullptr) reply->mutable_spec()->CopyFrom(**spec);
  return grpc::Status::OK;
}

grpc::Status basePluginServer::SetConfig(grpc::ServerContext*,
                                         const proto::SetConfigRequest* request,
                                         proto::SetConfigResponse*) {
  // The plugin's kind decides which agent settings it may see.
  common::Result<PluginInfoResponse> info = impl_->PluginInfo();
  if (!info.ok()) return ToStatus(info.error());

  std::shared_ptr<AgentConfig> converted = AgentConfigFromProto(*request);
  // Always allocated, so the plugin receives a non-null AgentConfig even if the request has none.
  // For example, a request with clientminport 14000 sent to a device plugin yields an AgentConfig
  // with a null Driver.
  auto filtered = std::make_shared<AgentConfig>();
  // An unrecognised type is no error here, unlike in PluginInfo; it simply gets no driver
  // settings.
  if (converted != nullptr && info->Type == kPluginTypeDriver) {
    filtered->Driver = converted->Driver;
  }

  Config config;
  config.ApiVersion = request->plugin_api_version();
  // Still encoded msgpack; this service passes the bytes on undecoded.
  config.PluginConfig = request->msgpack_config();
  config.AgentConfig = std::move(filtered);

  common::Error err = impl_->SetConfig(config);
  if (err) return ToStatus(common::Wrap("SetConfig failed", err));
  return grpc::Status::OK;
}

}  // namespace base
