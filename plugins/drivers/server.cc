#include "plugins/drivers/server.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "google/rpc/status.pb.h"
#include "plugins/drivers/utils.h"
#include "plugins/shared/structs/proto/recoverable_error.pb.h"

namespace drivers {

grpc::Status ErrorStatus(const common::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

grpc::Status RecoverableErrorStatus(const common::Error& err) {
  std::optional<bool> recoverable = err.recoverable();
  if (!recoverable) return ErrorStatus(err);
  ::corvane::tarvo::plugins::shared::structs::RecoverableError detail;
  detail.set_recoverable(*recoverable);
  google::rpc::Status status;
  status.set_code(grpc::StatusCode::FAILED_PRECONDITION);
  status.set_message(err.message());
  status.add_details()->PackFrom(detail);
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, err.message(),
                      status.SerializeAsString());
}

namespace {

// The driver broke its contract (an absent record with no error); the call
// fails rather than the process.
grpc::Status ContractStatus(const char* what) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string("driver returned no ") + what);
}

}  // namespace

driverPluginServer::driverPluginServer(plugin::GRPCBroker* broker,
                                       std::shared_ptr<DriverPlugin> impl)
    : broker_(broker), impl_(std::move(impl)) {}

grpc::Status driverPluginServer::TaskConfigSchema(grpc::ServerContext*,
                                                  const proto::TaskConfigSchemaRequest*,
                                                  proto::TaskConfigSchemaResponse* resp) {
  common::Result<veskspec::SpecPtr> spec = impl_->TaskConfigSchema();
  if (!spec.ok()) return ErrorStatus(spec.error());
  if (*spec) *resp->mutable_spec() = **spec;
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::Capabilities(grpc::ServerContext*,
                                              const proto::CapabilitiesRequest*,
                                              proto::CapabilitiesResponse* resp) {
  common::Result<drivers::Capabilities> caps = impl_->Capabilities();
  if (!caps.ok()) return ErrorStatus(caps.error());
  *resp->mutable_capabilities() = CapabilitiesToProto(*caps);
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::Fingerprint(
    grpc::ServerContext* ctx, const proto::FingerprintRequest*,
    grpc::ServerWriter<proto::FingerprintResponse>* writer) {
  callScope call(&watcher_, ctx);
  common::Result<Stream<drivers::Fingerprint>> ch = impl_->Fingerprint(call.context());
  if (!ch.ok()) return ErrorStatus(ch.error());
  if (!*ch) return ContractStatus("fingerprint channel");
  for (;;) {
    common::ChannelStatus st;
    std::optional<std::shared_ptr<const drivers::Fingerprint>> fp =
        (*ch)->Recv(&st, {call.context()});
    if (!fp) return grpc::Status::OK;  // channel closed or call ended
    if (!*fp) return ContractStatus("fingerprint");
    if (!writer->Write(FingerprintToProto(**fp))) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, "unable to send fingerprint: stream closed");
    }
  }
}

grpc::Status driverPluginServer::RecoverTask(grpc::ServerContext*,
                                             const proto::RecoverTaskRequest* req,
                                             proto::RecoverTaskResponse*) {
  std::shared_ptr<TaskHandle> handle =
      TaskHandleFromProto(req->has_handle() ? &req->handle() : nullptr);
  common::Error err = impl_->RecoverTask(handle);
  if (err) return ErrorStatus(err);
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::StartTask(grpc::ServerContext*, const proto::StartTaskRequest* req,
                                           proto::StartTaskResponse* resp) {
  std::shared_ptr<TaskConfig> config =
      TaskConfigFromProto(req->has_task() ? &req->task() : nullptr);
  auto started = impl_->StartTask(config);
  if (!started.ok()) return RecoverableErrorStatus(started.error());
  const auto& [handle, network] = *started;
  if (!handle) return ContractStatus("task handle");
  *resp->mutable_handle() = TaskHandleToProto(*handle);
  if (network) *resp->mutable_network_override() = NetworkOverrideToProto(*network);
  // A failed start always travels as the call's error, never in the result.
  resp->set_result(proto::StartTaskResponse::SUCCESS);
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::WaitTask(grpc::ServerContext* ctx,
                                          const proto::WaitTaskRequest* req,
                                          proto::WaitTaskResponse* resp) {
  callScope call(&watcher_, ctx);
  common::Result<Stream<ExitResult>> ch = impl_->WaitTask(call.context(), req->task_id());
  if (!ch.ok()) return ErrorStatus(ch.error());
  if (!*ch) return ContractStatus("exit result channel");
  common::ChannelStatus st = common::ChannelStatus::kOk;
  std::optional<std::shared_ptr<const ExitResult>> result = (*ch)->Recv(&st, {call.context()});
  if (!result) {
    if (st == common::ChannelStatus::kClosed) {
      resp->set_err("channel closed");
      return grpc::Status::OK;
    }
    return ErrorStatus(call.context()->Err());
  }
  if (!*result) return ContractStatus("exit result");
  *resp->mutable_result() = ExitResultToProto(result->get());
  resp->set_err((*result)->Err.message());
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::StopTask(grpc::ServerContext*, const proto::StopTaskRequest* req,
                                          proto::StopTaskResponse*) {
  common::Result<Duration> timeout =
      DurationFromProto(req->has_timeout() ? &req->timeout() : nullptr);
  if (!timeout.ok()) return ErrorStatus(timeout.error());
  common::Error err = impl_->StopTask(req->task_id(), *timeout, req->signal());
  if (err) return ErrorStatus(err);
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::DestroyTask(grpc::ServerContext*,
                                             const proto::DestroyTaskRequest* req,
                                             proto::DestroyTaskResponse*) {
  common::Error err = impl_->DestroyTask(req->task_id(), req->force());
  if (err) return ErrorStatus(err);
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::InspectTask(grpc::ServerContext*,
                                             const proto::InspectTaskRequest* req,
                                             proto::InspectTaskResponse* resp) {
  common::Result<std::shared_ptr<TaskStatus>> status = impl_->InspectTask(req->task_id());
  if (!status.ok()) return ErrorStatus(status.error());
  if (!*status) return ContractStatus("task status");
  common::Result<proto::TaskStatus> task = TaskStatusToProto(**status);
  if (!task.ok()) return ErrorStatus(task.error());
  *resp->mutable_task() = std::move(*task);
  for (const auto& [k, v] : (*status)->DriverAttributes) {
    (*resp->mutable_driver()->mutable_attributes())[k] = v;
  }
  // The driver message is present even without attributes.
  resp->mutable_driver();
  if ((*status)->NetworkOverride) {
    *resp->mutable_network_override() = NetworkOverrideToProto(*(*status)->NetworkOverride);
  }
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::TaskStats(grpc::ServerContext* ctx,
                                           const proto::TaskStatsRequest* req,
                                           grpc::ServerWriter<proto::TaskStatsResponse>* writer) {
  common::Result<Duration> interval =
      DurationFromProto(req->has_collection_interval() ? &req->collection_interval() : nullptr);
  if (!interval.ok()) {
    return ErrorStatus(common::Wrap("failed to parse collection interval", interval.error()));
  }
  callScope call(&watcher_, ctx);
  common::Result<Stream<structs::TaskResourceUsage>> ch =
      impl_->TaskStats(call.context(), req->task_id(), *interval);
  if (!ch.ok()) return RecoverableErrorStatus(ch.error());
  if (!*ch) return ContractStatus("task stats channel");
  for (;;) {
    // Watching the call here as well as in the driver keeps a server
    // shutdown from waiting on a driver that is slow to close its channel.
    std::optional<std::shared_ptr<const structs::TaskResourceUsage>> sample =
        (*ch)->Recv(nullptr, {call.context()});
    if (!sample) return grpc::Status::OK;
    if (!*sample) return ContractStatus("task stats sample");
    common::Result<proto::TaskStats> stats = TaskStatsToProto(**sample);
    if (!stats.ok()) {
      return ErrorStatus(common::Wrap("failed to encode task stats", stats.error()));
    }
    proto::TaskStatsResponse resp;
    *resp.mutable_stats() = std::move(*stats);
    // A failed write means the host has ended the stream.
    if (!writer->Write(resp)) return grpc::Status::OK;
  }
}

grpc::Status driverPluginServer::TaskEvents(grpc::ServerContext* ctx,
                                            const proto::TaskEventsRequest*,
                                            grpc::ServerWriter<proto::DriverTaskEvent>* writer) {
  callScope call(&watcher_, ctx);
  common::Result<Stream<TaskEvent>> ch = impl_->TaskEvents(call.context());
  if (!ch.ok()) return ErrorStatus(ch.error());
  if (!*ch) return ContractStatus("task event channel");
  for (;;) {
    std::optional<std::shared_ptr<const TaskEvent>> event = (*ch)->Recv(nullptr, {call.context()});
    if (!event || !*event) return grpc::Status::OK;
    common::Result<proto::DriverTaskEvent> pb = TaskEventToProto(**event);
    if (!pb.ok()) return ErrorStatus(pb.error());
    if (!writer->Write(*pb)) return grpc::Status::OK;
  }
}

grpc::Status driverPluginServer::SignalTask(grpc::ServerContext*,
                                            const proto::SignalTaskRequest* req,
                                            proto::SignalTaskResponse*) {
  common::Error err = impl_->SignalTask(req->task_id(), req->signal());
  if (err) return ErrorStatus(err);
  return grpc::Status::OK;
}

grpc::Status driverPluginServer::ExecTask(grpc::ServerContext*, const proto::ExecTaskRequest* req,
                                          proto::ExecTaskResponse* resp) {
  common::Result<Duration> timeout =
      DurationFromProto(req->has_timeout() ? &req->timeout() : nullptr);
  if (!timeout.ok()) return ErrorStatus(timeout.error());
  std::vector<std::string> cmd(req->command().begin(), req->command().end());
  common::Result<std::shared_ptr<ExecTaskResult>> result =
      impl_->ExecTask(req->task_id(), cmd, *timeout);
  if (!result.ok()) return ErrorStatus(result.error());
  if (!*result) return ContractStatus("exec result");
  resp->set_stdout((*result)->Stdout);
  resp->set_stderr((*result)->Stderr);
  *resp->mutable_result() = ExitResultToProto((*result)->ExitResult.get());
  return grpc::Status::OK;
}

}  // namespace drivers
