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
// The gRPC server calls the methods concurrently; the server keeps no state
// of its own beyond its references and the shared call watcher. It must
// outlive the gRPC server it is registered on (the usual rule for services).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "common/error.h"
#include "plugins/drivers/call_watcher.h"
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

class driverPluginServer final : public proto::Driver::Service {
 public:
  // broker may be null: no driver method uses it.
  driverPluginServer(plugin::GRPCBroker* broker, std::shared_ptr<DriverPlugin> impl);

  grpc::Status TaskConfigSchema(grpc::ServerContext* ctx, const proto::TaskConfigSchemaRequest* req,
                                proto::TaskConfigSchemaResponse* resp) override;
  grpc::Status Capabilities(grpc::ServerContext* ctx, const proto::CapabilitiesRequest* req,
                            proto::CapabilitiesResponse* resp) override;
  grpc::Status Fingerprint(grpc::ServerContext* ctx, const proto::FingerprintRequest* req,
                           grpc::ServerWriter<proto::FingerprintResponse>* writer) override;
  grpc::Status RecoverTask(grpc::ServerContext* ctx, const proto::RecoverTaskRequest* req,
                           proto::RecoverTaskResponse* resp) override;
  grpc::Status StartTask(grpc::ServerContext* ctx, const proto::StartTaskRequest* req,
                         proto::StartTaskResponse* resp) override;
  grpc::Status WaitTask(grpc::ServerContext* ctx, const proto::WaitTaskRequest* req,
                        proto::WaitTaskResponse* resp) override;
  grpc::Status StopTask(grpc::ServerContext* ctx, const proto::StopTaskRequest* req,
                        proto::StopTaskResponse* resp) override;
  grpc::Status DestroyTask(grpc::ServerContext* ctx, const proto::DestroyTaskRequest* req,
                           proto::DestroyTaskResponse* resp) override;
  grpc::Status InspectTask(grpc::ServerContext* ctx, const proto::InspectTaskRequest* req,
                           proto::InspectTaskResponse* resp) override;
  grpc::Status TaskStats(grpc::ServerContext* ctx, const proto::TaskStatsRequest* req,
                         grpc::ServerWriter<proto::TaskStatsResponse>* writer) override;
  grpc::Status TaskEvents(grpc::ServerContext* ctx, const proto::TaskEventsRequest* req,
                          grpc::ServerWriter<proto::DriverTaskEvent>* writer) override;
  grpc::Status SignalTask(grpc::ServerContext* ctx, const proto::SignalTaskRequest* req,
                          proto::SignalTaskResponse* resp) override;
  grpc::Status ExecTask(grpc::ServerContext* ctx, const proto::ExecTaskRequest* req,
                        proto::ExecTaskResponse* resp) override;

 private:
  plugin::GRPCBroker* const broker_;
  const std::shared_ptr<DriverPlugin> impl_;
  // Ends the driver-side context of WaitTask and of the streams when the
  // host cancels the call or the server shuts down.
  callWatcher watcher_;
};

}  // namespace drivers
