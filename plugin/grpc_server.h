// GRPCServer: the gRPC transport of the plugin-serving layer.
//
// Init builds the gRPC server with the health, broker and controller
// services and the service of every plugin-set entry. Serve feeds it the
// connections of the listener (see ConnectionServer) until Stop, then
// raises DoneCh. Stop closes the listener (deleting its socket file) at
// once; running calls get a quarter of a second to finish (so that replies
// already on their way go out), then every call still running is cancelled
// and every connection closed. Should running calls keep the gRPC server
// from stopping for longer than StopGrace, OnStuck runs (by default the
// process ends with status 0, its socket file already gone).
//
// Set the public fields, then call Init once and Serve once (on any
// thread). Stop and GracefulStop may be called from any thread, also from a
// gRPC call. The object must outlive Serve; the destructor stops the server.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logging/logger.h"
#include "plugin/completion_pool.h"
#include "plugin/conn_server.h"
#include "plugin/grpc_broker.h"
#include "plugin/grpc_controller.h"
#include "plugin/health.h"
#include "plugin/listener.h"
#include "plugin/mtls.h"
#include "plugin/plugin.h"

namespace plugin {

class GRPCServer {
 public:
  using ServerFactory = std::function<std::unique_ptr<grpc::ServerBuilder>()>;

  GRPCServer();
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  PluginSet Plugins;
  ServerFactory Server;  // null: DefaultGRPCServer
  TLSContextPtr TLS;     // null: plain HTTP/2
  // Read ends of the standard-stream pipes; nothing reads them here.
  int Stdout = -1;
  int Stderr = -1;
  logging::LoggerPtr logger;

  // Tuning, for tests.
  BrokerOptions broker_options;
  common::Duration StopGrace = std::chrono::seconds(2);
  std::function<void()> OnStuck;  // null: end the process with status 0

  // Raised when Serve has ended.
  const common::ContextPtr& DoneCh() const { return done_; }

  // {"stdout_addr":"","stderr_addr":""} and a newline.
  std::string Config() const;

  common::Error Init();
  void Serve(const ListenerPtr& listener);
  void Stop();
  void GracefulStop();

  // The broker made by Init (null before).
  std::shared_ptr<GRPCBroker> broker() const { return broker_; }

 private:
  void DoStop();
  void CloseListener();
  // After the server's shutdown: ends the completion pools of its services.
  void ShutdownPools();

  common::ContextPtr done_;
  common::CancelFunc raise_done_;

  std::unique_ptr<HealthServer> health_;
  std::shared_ptr<gRPCBrokerServer> broker_server_;
  std::shared_ptr<GRPCBroker> broker_;
  std::unique_ptr<grpcControllerServer> controller_;
  std::vector<std::shared_ptr<CompletionPool>> pools_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<ConnectionServer> conns_;
  std::thread broker_run_;

  std::mutex mu_;
  ListenerPtr listener_;
  bool stop_started_ = false;
  std::thread stopper_;
  common::ContextPtr stopped_;
  common::CancelFunc raise_stopped_;
};

}  // namespace plugin
