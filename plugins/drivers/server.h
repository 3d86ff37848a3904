// driverPluginServer: the server side of the driver service.
//
// Each method converts its request into the driver's records, makes one call
// on the DriverPlugin and converts the answer, or the driver's error, back.
// Driver errors reach the host as status UNKNOWN with the error's text; a
// recoverable error from StartTask or TaskStats travels as
// FAILED_PRECONDITION with one RecoverableError status detail. The three
// streaming methods forward the driver's channel to the host until the
// channel is closed or the call ends.
//
// The short calls are served synchronously, on the gRPC server's threads.
// The long ones (WaitTask, Fingerprint, TaskStats, TaskEvents) hold no
// thread: they are served asynchronously on a small completion pool, each a
// call state that wakes when the driver's channel has a value or closes.
// Their driver context ends when the host cancels the call, when the server
// stops, or when the call ends by itself. Opening a long call runs the
// driver's operation on a pool thread, so those operations must return at
// once (they hand their work to the channel's producer).
//
// The gRPC server calls the methods concurrently. Register the server with
// Register (not RegisterService) on exactly one builder; it must outlive
// the gRPC server built from it, and that server must have shut down
// before it is destroyed (the usual rule for services).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "common/error.h"
#include "logging/logger.h"
#include "plugin/completion_pool.h"
#include "plugins/drivers/driver.h"
#include "plugins/drivers/proto/driver.grpc.pb.h"

namespace plugin {
class GRPCBroker;
}

namespace drivers {

namespace proto = ::corvane::tarvo::plugins::drivers::proto;

// An UNKNOWN status with the error's text.
grpc::Status ErrorStatus(const common::Error& err);
// Like ErrorStatus, except that a recoverable error becomes
// FAILED_PRECONDITION with exactly one RecoverableError detail.
grpc::Status RecoverableErrorStatus(const common::Error& err);

// The long methods are asynchronous; the others keep their synchronous
// handlers.
using driverServiceBase = proto::Driver::WithAsyncMethod_Fingerprint<
    proto::Driver::WithAsyncMethod_WaitTask<proto::Driver::WithAsyncMethod_TaskStats<
        proto::Driver::WithAsyncMethod_TaskEvents<proto::Driver::Service>>>>;

class driverPluginServer final : public driverServiceBase {
 public:
  // Threads of the completion pool that serves the long calls.
  static constexpr size_t kLongCallThreads = 2;

  // broker may be null: no driver method uses it. logger may be null.
  driverPluginServer(plugin::GRPCBroker* broker, std::shared_ptr<DriverPlugin> impl,
                     logging::LoggerPtr logger = nullptr);
  ~driverPluginServer() override;

  // Registers the service and its completion pool on builder.
  common::Error Register(grpc::ServerBuilder* builder);

  const std::shared_ptr<DriverPlugin>& impl() const { return impl_; }
  const logging::LoggerPtr& logger() const { return logger_; }

  grpc::Status TaskConfigSchema(grpc::ServerContext* ctx, const proto::TaskConfigSchemaRequest* req,
                                proto::TaskConfigSchemaResponse* resp) override;
  grpc::Status Capabilities(grpc::ServerContext* ctx, const proto::CapabilitiesRequest* req,
                            proto::CapabilitiesResponse* resp) override;
  grpc::Status RecoverTask(grpc::ServerContext* ctx, const proto::RecoverTaskRequest* req,
                           proto::RecoverTaskResponse* resp) override;
  grpc::Status StartTask(grpc::ServerContext* ctx, const proto::StartTaskRequest* req,
                         proto::StartTaskResponse* resp) override;
  grpc::Status StopTask(grpc::ServerContext* ctx, const proto::StopTaskRequest* req,
                        proto::StopTaskResponse* resp) override;
  grpc::Status DestroyTask(grpc::ServerContext* ctx, const proto::DestroyTaskRequest* req,
                           proto::DestroyTaskResponse* resp) override;
  grpc::Status InspectTask(grpc::ServerContext* ctx, const proto::InspectTaskRequest* req,
                           proto::InspectTaskResponse* resp) override;
  grpc::Status SignalTask(grpc::ServerContext* ctx, const proto::SignalTaskRequest* req,
                          proto::SignalTaskResponse* resp) override;
  grpc::Status ExecTask(grpc::ServerContext* ctx, const proto::ExecTaskRequest* req,
                        proto::ExecTaskResponse* resp) override;

 private:
  // The host's broker; no driver call needs it yet.
  [[maybe_unused]] plugin::GRPCBroker* const broker_;
  const std::shared_ptr<DriverPlugin> impl_;
  const logging::LoggerPtr logger_;
  std::shared_ptr<plugin::CompletionPool> pool_;
};

}  // namespace drivers
