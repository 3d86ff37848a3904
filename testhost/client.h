// The host's gRPC client of a running plugin.
//
// DialPlugin connects to the socket a handshake announced: plain HTTP/2, or
// TLS with the plugin's certificate as the only root, server name
// "localhost" and the host's client certificate. PluginClient holds one stub
// per service on that channel and offers each method as one call with a
// deadline; streaming methods return a ServerStream. Adding a service is a
// stub member plus one line per method. All methods may be called from any
// thread at once (gRPC stubs are thread-safe).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugins/base/proto/base.grpc.pb.h"
#include "plugins/drivers/proto/driver.grpc.pb.h"
#include "testhost/certs.h"
#include "testhost/handshake.h"
#include "testhost/rpc.h"

namespace testhost {

namespace healthpb = grpc::health::v1;
namespace brokerpb = ::proto;
namespace basepb = corvane::tarvo::plugins::base::proto;
namespace driverpb = corvane::tarvo::plugins::drivers::proto;

// Deadlines of the host's calls. Container operations (start, stop,
// destroy, recovery) may run templates and wait for shutdowns.
struct Deadlines {
  std::chrono::nanoseconds rpc = std::chrono::seconds(60);
  std::chrono::nanoseconds container = std::chrono::seconds(300);
  std::chrono::nanoseconds stream = std::chrono::seconds(600);
};

// A channel to a unix socket. creds null means plain (insecure) transport;
// with TLS the server name checked is "localhost".
std::shared_ptr<grpc::Channel> DialUnix(const std::string& path,
                                        std::shared_ptr<grpc::ChannelCredentials> creds);

// TLS credentials trusting exactly the given server certificate (PEM),
// presenting client (may be null: no client certificate).
std::shared_ptr<grpc::ChannelCredentials> TlsCredentials(const std::string& server_cert_pem,
                                                         const ClientCertificate* client);

// The channel a handshake asks for: TLS when it carries a certificate (with
// client as the host's identity), plain otherwise. Only "unix" listeners
// are supported.
common::Result<std::shared_ptr<grpc::Channel>> DialPlugin(const Handshake& handshake,
                                                          const ClientCertificate* client);

// The host's end of the broker stream. A reader thread collects what the
// plugin sends until the stream ends.
class BrokerStream {
 public:
  static std::unique_ptr<BrokerStream> Open(brokerpb::GRPCBroker::Stub* stub,
                                            std::chrono::nanoseconds lifetime);
  ~BrokerStream();  // Close()
  BrokerStream(const BrokerStream&) = delete;
  BrokerStream& operator=(const BrokerStream&) = delete;

  // Sends one announcement to the plugin; false when the stream is broken.
  bool Send(const brokerpb::ConnInfo& info);
  std::vector<brokerpb::ConnInfo> Received() const;
  bool Ended() const;
  // Waits until the plugin's side of the stream has ended; true when it did.
  bool WaitEnded(std::chrono::nanoseconds timeout) const;
  // Ends the stream from the host's side and returns its final status.
  grpc::Status Close();

 private:
  BrokerStream() = default;
  void ReadLoop();

  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<brokerpb::ConnInfo, brokerpb::ConnInfo>> stream_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<brokerpb::ConnInfo> received_;
  bool ended_ = false;
  bool closed_ = false;
  grpc::Status final_;
  std::thread reader_;
};

class PluginClient {
 public:
  explicit PluginClient(std::shared_ptr<grpc::Channel> channel, Deadlines deadlines = {});

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const Deadlines& deadlines() const { return deadlines_; }

  // Health and plugin-serving services.
  RpcResult<healthpb::HealthCheckResponse> HealthCheck(const std::string& service);
  std::unique_ptr<BrokerStream> OpenBroker();
  RpcResult<brokerpb::Empty> ControllerShutdown();

  // Base plugin service.
  RpcResult<basepb::PluginInfoResponse> PluginInfo();
  RpcResult<basepb::ConfigSchemaResponse> ConfigSchema();
  RpcResult<basepb::SetConfigResponse> SetConfig(const basepb::SetConfigRequest& request);
  // SetConfig with just the msgpack bytes and the API version.
  RpcResult<basepb::SetConfigResponse> SetConfig(const std::string& msgpack,
                                                 const std::string& api_version);

  // Driver service.
  RpcResult<driverpb::TaskConfigSchemaResponse> TaskConfigSchema();
  RpcResult<driverpb::CapabilitiesResponse> Capabilities();
  std::unique_ptr<ServerStream<driverpb::FingerprintResponse>> Fingerprint();
  RpcResult<driverpb::RecoverTaskResponse> RecoverTask(const driverpb::RecoverTaskRequest& r);
  RpcResult<driverpb::StartTaskResponse> StartTask(const driverpb::TaskConfig& task);
  RpcResult<driverpb::WaitTaskResponse> WaitTask(const std::string& task_id,
                                                 std::chrono::nanoseconds timeout);
  RpcResult<driverpb::StopTaskResponse> StopTask(const driverpb::StopTaskRequest& r);
  RpcResult<driverpb::StopTaskResponse> StopTask(const std::string& task_id,
                                                 std::chrono::nanoseconds grace,
                                                 const std::string& signal);
  RpcResult<driverpb::DestroyTaskResponse> DestroyTask(const std::string& task_id, bool force);
  RpcResult<driverpb::InspectTaskResponse> InspectTask(const std::string& task_id);
  std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>> TaskStats(
      const driverpb::TaskStatsRequest& r);
  std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>> TaskStats(
      const std::string& task_id, std::chrono::nanoseconds interval);
  std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>> TaskEvents();
  RpcResult<driverpb::SignalTaskResponse> SignalTask(const std::string& task_id,
                                                     const std::string& signal);
  // The call's deadline is the request's timeout plus the usual one.
  RpcResult<driverpb::ExecTaskResponse> ExecTask(const driverpb::ExecTaskRequest& r);
  RpcResult<driverpb::ExecTaskResponse> ExecTask(const std::string& task_id,
                                                 const std::vector<std::string>& command,
                                                 std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  Deadlines deadlines_;
  std::unique_ptr<healthpb::Health::Stub> health_;
  std::unique_ptr<brokerpb::GRPCBroker::Stub> broker_;
  std::unique_ptr<brokerpb::GRPCController::Stub> controller_;
  std::unique_ptr<basepb::BasePlugin::Stub> base_;
  std::unique_ptr<driverpb::Driver::Stub> driver_;
};

// google.protobuf.Duration from a nanosecond count.
void SetDuration(std::chrono::nanoseconds d, google::protobuf::Duration* out);

}  // namespace testhost
