#include "plugin/grpc_server.h"

#include <unistd.h>

#include <system_error>

namespace plugin {

namespace {

// How long running calls may still finish once a stop has begun, before
// the rest are cancelled: a reply already on its way (the controller's own
// Shutdown reply, for one) goes out first. The stop takes that long only
// while calls are open.
constexpr auto kReplyWindow = std::chrono::milliseconds(250);

}  // namespace

GRPCServer::GRPCServer() {
  auto [done, raise_done] = common::Context::WithCancel(nullptr);
  done_ = done;
  raise_done_ = raise_done;
  auto [stopped, raise_stopped] = common::Context::WithCancel(nullptr);
  stopped_ = stopped;
  raise_stopped_ = raise_stopped;
}

GRPCServer::~GRPCServer() {
  Stop();
  std::thread stopper;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopper = std::move(stopper_);
  }
  if (stopper.joinable()) stopper.join();
  if (broker_) broker_->Close();
  if (broker_run_.joinable()) broker_run_.join();
  conns_.reset();
  server_.reset();
}

std::string GRPCServer::Config() const { return "{\"stdout_addr\":\"\",\"stderr_addr\":\"\"}\n"; }

common::Error GRPCServer::Init() {
  std::unique_ptr<grpc::ServerBuilder> builder = Server ? Server() : DefaultGRPCServer();
  if (!builder) return common::Error::Msg("grpc server factory gave no server");

  // The completion pools of the services registered below end right after
  // the server, before it is destroyed.
  CompletionPool::Collector collector;

  health_ = std::make_unique<HealthServer>();
  health_->SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  builder->RegisterService(health_.get());

  broker_server_ = std::make_shared<gRPCBrokerServer>();
  if (auto err = broker_server_->Register(builder.get())) return err;
  std::shared_ptr<const TLSConfig> tls_config;
  if (TLS) tls_config = std::make_shared<TLSConfig>(TLS->config());
  broker_ = GRPCBroker::New(broker_server_, tls_config, broker_options);
  try {
    broker_run_ = std::thread([broker = broker_] { broker->Run(); });
  } catch (const std::system_error& e) {
    return common::Errorf("broker: %s", e.what());
  }

  controller_ = std::make_unique<grpcControllerServer>(this);
  builder->RegisterService(controller_.get());

  for (const auto& [name, entry] : Plugins) {
    if (!entry || !entry->IsGRPCPlugin()) {
      return common::Errorf("%s is not a GRPC-compatible plugin", common::Quote(name).c_str());
    }
    if (auto err = entry->GRPCServer(broker_.get(), builder.get())) {
      return common::Errorf("error registering %s: %s", common::Quote(name).c_str(),
                            err.message().c_str());
    }
  }

  pools_ = std::move(collector.pools);
  server_ = builder->BuildAndStart();
  if (!server_) return common::Error::Msg("grpc server failed to start");
  conns_ = std::make_unique<ConnectionServer>(server_.get(), TLS);
  return {};
}

void GRPCServer::Serve(const ListenerPtr& listener) {
  if (conns_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      listener_ = listener;
    }
    common::Error err = conns_->Serve(listener);
    if (err && logger) logger->Error("grpc server", {"error", err});
    // Serving ended: by a stop, or for good on a listener failure, which
    // stops the server as well.
    Stop();
    stopped_->Wait();
    conns_->WaitRelays();
  }
  raise_done_();
}

void GRPCServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_started_) return;
  stop_started_ = true;
  try {
    stopper_ = std::thread([this] { DoStop(); });
  } catch (const std::system_error&) {
    // No thread for the stop: end as a stuck stop would.
    if (conns_) conns_->Stop();
    if (listener_) listener_->Close();
    if (OnStuck) {
      OnStuck();
    } else {
      _exit(0);
    }
  }
}

void GRPCServer::CloseListener() {
  ListenerPtr listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener = listener_;
  }
  // A second close (by plugin::Serve) fails quietly.
  if (listener) listener->Close();
}

void GRPCServer::DoStop() {
  if (conns_) conns_->Stop();
  CloseListener();
  if (!server_) {
    raise_stopped_();
    return;
  }
  // Calls that ignore their cancellation can hold the gRPC server's
  // shutdown forever; after the grace the process goes without them.
  std::thread watchdog;
  try {
    watchdog = std::thread([this] {
      if (stopped_->WaitFor(StopGrace)) return;
      if (OnStuck) {
        OnStuck();
      } else {
        _exit(0);
      }
    });
  } catch (const std::system_error&) {
  }
  server_->Shutdown(std::chrono::system_clock::now() + kReplyWindow);
  ShutdownPools();
  raise_stopped_();
  if (watchdog.joinable()) watchdog.join();
}

void GRPCServer::GracefulStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_started_) return;
    stop_started_ = true;
  }
  if (conns_) conns_->Stop();
  CloseListener();
  if (server_) server_->Shutdown();
  ShutdownPools();
  raise_stopped_();
}

void GRPCServer::ShutdownPools() {
  for (const auto& pool : pools_) pool->Shutdown();
}

}  // namespace plugin
