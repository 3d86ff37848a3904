// The plugin-set entry of the plugin-serving tests: a gRPC-capable entry
// that registers the Probe service, and variants that fail to register or
// are not gRPC-capable.
//
// ProbeService is thread-safe. Hang calls block until Release(); each one
// first reports that it has started (a counter, and the optional logger
// line "probe call hanging"). ChildFds starts the serving process's own
// program with PROBE_MODE=list-fds (see ListChildFds) and answers with what
// it printed; only the probe program knows that mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "logging/logger.h"
#include "plugin/plugin.h"
#include "tests/plugin/probe.grpc.pb.h"

namespace plugintest {

class ProbeService final : public probe::Probe::Service {
 public:
  explicit ProbeService(logging::LoggerPtr logger = nullptr) : logger_(std::move(logger)) {}

  grpc::Status Echo(grpc::ServerContext*, const probe::Blob* request, probe::Blob* reply) override;
  grpc::Status Hang(grpc::ServerContext*, const probe::Blob* request, probe::Blob* reply) override;
  grpc::Status ChildFds(grpc::ServerContext*, const probe::Blob* request,
                        probe::Blob* reply) override;

  int hanging() const { return hanging_.load(); }
  void Release();

 private:
  logging::LoggerPtr logger_;
  std::atomic<int> hanging_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The list-fds mode of the probe program: writes the numbers of its open
// descriptors, ascending and separated by spaces, to standard output and
// returns the exit status. Call it before anything opens a descriptor.
int ListChildFds();

class ProbeEntry : public plugin::NetRPCUnsupportedPlugin {
 public:
  explicit ProbeEntry(logging::LoggerPtr logger = nullptr)
      : service(std::make_shared<ProbeService>(std::move(logger))) {}
  bool IsGRPCPlugin() const override { return true; }
  common::Error GRPCServer(plugin::GRPCBroker*, grpc::ServerBuilder* server) override {
    server->RegisterService(service.get());
    return {};
  }
  const std::shared_ptr<ProbeService> service;
};

// gRPC-capable, but its registration fails with the given text.
class FailingEntry : public plugin::NetRPCUnsupportedPlugin {
 public:
  explicit FailingEntry(std::string text) : text_(std::move(text)) {}
  bool IsGRPCPlugin() const override { return true; }
  common::Error GRPCServer(plugin::GRPCBroker*, grpc::ServerBuilder*) override {
    return common::Error::Msg(text_);
  }

 private:
  std::string text_;
};

// Speaks only the legacy transport.
class LegacyEntry : public plugin::NetRPCUnsupportedPlugin {
 public:
  bool IsGRPCPlugin() const override { return false; }
  common::Error GRPCServer(plugin::GRPCBroker*, grpc::ServerBuilder*) override {
    return common::Error::Msg("not a gRPC entry");
  }
};

}  // namespace plugintest
