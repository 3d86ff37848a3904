#include "plugins/drivers/server.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "google/rpc/status.pb.h"
#include "logging/logger.h"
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

// --- Long calls ---------------------------------------------------------------
//
// Each long call is a call state on the completion pool. It requests its
// method, and once the host's call has come, requests the next one, opens
// the driver's channel and forwards what arrives. When the channel has
// nothing, the state asks the channel to wake it and returns its thread to
// the pool. The driver context ends when the state goes, which is when the
// call has ended for any reason: the host cancelled it, the server stopped,
// or the call finished by itself.

// The parts every long call shares: its server context, the driver's
// context and channel, and the pull from the channel.
template <typename Value>
class channelCall : public plugin::AsyncCall {
 public:
  using Channel = Stream<Value>;

  // Requests the call; the state then lives on its own.
  void Start() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Before the request, as gRPC requires; its tag only comes for a
      // call that was matched, and is counted then.
      context_.AsyncNotifyWhenDone(&done_op_);
      Post(&request_op_, [this](void* tag) { Request(tag); });
    }
  }

 protected:
  channelCall(driverPluginServer* service, std::shared_ptr<plugin::CompletionPool> pool)
      : AsyncCall(std::move(pool)),
        service_(service),
        request_op_(this, [this](bool ok) { OnRequest(ok); }),
        done_op_(this, [this](bool) { OnDone(); }),
        io_op_(this, [this](bool ok) { OnIo(ok); }) {
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    driver_ctx_ = std::move(ctx);
    cancel_driver_ = std::move(cancel);
  }

  ~channelCall() override {
    if (channel_) channel_->NotifyWhenReady(nullptr);
    // Outside every lock of this call: the driver's producer may close the
    // channel from inside the cancellation.
    cancel_driver_();
  }

  // Requests the next call of the method with tag.
  virtual void Request(void* tag) = 0;
  // A fresh state for the next call of the method.
  virtual void SpawnNext() = 0;
  // Opens the driver's channel into channel_, or returns the status the
  // call ends with.
  virtual grpc::Status Open(const common::ContextPtr& ctx) = 0;
  // A value came: send it or finish (never both).
  virtual void Deliver(const std::shared_ptr<const Value>& value) = 0;
  // The channel closed without a value.
  virtual void Closed() = 0;
  // A write of a stream completed with success.
  virtual void Written() {}

  // Starts the last operation of the call: start(tag) finishes it.
  template <typename F>
  void PostFinish(F&& start) {
    finishing_ = true;
    Post(&io_op_, std::forward<F>(start));
  }
  template <typename F>
  void PostWrite(F&& start) {
    writing_ = Post(&io_op_, std::forward<F>(start));
  }

  // Takes what the channel holds, or asks it for a wake-up.
  void Pull() {
    for (;;) {
      common::ChannelStatus status;
      std::optional<std::shared_ptr<const Value>> value = channel_->TryRecv(&status);
      if (value) {
        Deliver(*value);
        return;
      }
      if (status == common::ChannelStatus::kClosed) {
        Closed();
        return;
      }
      if (!channel_->NotifyWhenReady(MakeWakeup())) return;
    }
  }

  driverPluginServer* const service_;
  grpc::ServerContext context_;
  Channel channel_;
  bool cancelled_ = false;

 private:
  // On the thread of the server's queue, which announces every new call:
  // the driver's call is made on a thread of the calls' queue, so that a
  // slow one holds up no new call.
  void OnRequest(bool ok) {
    if (!ok) return;  // the server is shutting down: no call, no next request
    Matched();
    Expect();  // the done tag
    SpawnNext();
    opening_ = true;
    WakeLocked();
  }

  void OpenAndPull() {
    grpc::Status opened = Open(driver_ctx_);
    if (!opened.ok()) {
      Fail(opened);
      return;
    }
    Pull();
  }

  // A cancelled call (by the host, or by the server's stop) is left as it
  // is: it is released once its last operation has come back.
  void OnDone() { cancelled_ = context_.IsCancelled(); }

  void OnIo(bool ok) {
    if (finishing_) return;
    writing_ = false;
    if (ok && !cancelled_) Written();
  }

  void OnWake() override {
    if (opening_) {
      opening_ = false;
      if (!cancelled_) OpenAndPull();
      return;
    }
    if (!finishing_ && !writing_ && !cancelled_ && channel_) Pull();
  }

 protected:
  // Ends the call with a status that is not OK.
  virtual void Fail(const grpc::Status& status) = 0;

 private:
  Op request_op_;
  Op done_op_;
  Op io_op_;
  common::ContextPtr driver_ctx_;
  common::CancelFunc cancel_driver_;
  bool opening_ = false;  // matched, the driver's call not made yet
  bool finishing_ = false;
  bool writing_ = false;
};

class waitTaskCall final : public channelCall<ExitResult> {
 public:
  waitTaskCall(driverPluginServer* service, std::shared_ptr<plugin::CompletionPool> pool)
      : channelCall(service, std::move(pool)), responder_(&context_) {}

 private:
  void Request(void* tag) override {
    service_->RequestWaitTask(&context_, &request_, &responder_, pool_->callQueue(), pool_->queue(),
                              tag);
  }
  void SpawnNext() override { (new waitTaskCall(service_, pool_))->Start(); }
  grpc::Status Open(const common::ContextPtr& ctx) override {
    common::Result<Stream<ExitResult>> ch = service_->impl()->WaitTask(ctx, request_.task_id());
    if (!ch.ok()) return ErrorStatus(ch.error());
    if (!*ch) return ContractStatus("exit result channel");
    channel_ = *ch;
    return grpc::Status::OK;
  }
  // Only the first value is read; the channel is not drained further.
  void Deliver(const std::shared_ptr<const ExitResult>& result) override {
    if (!result) {
      Fail(ContractStatus("exit result"));
      return;
    }
    proto::WaitTaskResponse resp;
    *resp.mutable_result() = ExitResultToProto(result.get());
    resp.set_err(result->Err.message());
    Finish(resp);
  }
  void Closed() override {
    proto::WaitTaskResponse resp;
    resp.set_err("channel closed");
    Finish(resp);
  }
  void Fail(const grpc::Status& status) override {
    PostFinish([&](void* tag) { responder_.FinishWithError(status, tag); });
  }
  void Finish(const proto::WaitTaskResponse& resp) {
    PostFinish([&](void* tag) { responder_.Finish(resp, grpc::Status::OK, tag); });
  }

  proto::WaitTaskRequest request_;
  grpc::ServerAsyncResponseWriter<proto::WaitTaskResponse> responder_;
};

// A server stream fed from a driver channel; Derived converts the values.
template <typename Value, typename Response>
class streamCall : public channelCall<Value> {
 protected:
  using Base = channelCall<Value>;
  streamCall(driverPluginServer* service, std::shared_ptr<plugin::CompletionPool> pool)
      : Base(service, std::move(pool)), writer_(&this->context_) {}

  // The message for a value, or the status that ends the stream.
  virtual grpc::Status Convert(const std::shared_ptr<const Value>& value, Response* out) = 0;

  void Deliver(const std::shared_ptr<const Value>& value) override {
    Response msg;
    grpc::Status converted = Convert(value, &msg);
    if (!converted.ok()) {
      Finish(converted);
      return;
    }
    // An end of stream (a null event) finishes with OK.
    if (ended_) {
      Finish(grpc::Status::OK);
      return;
    }
    this->PostWrite([&](void* tag) { writer_.Write(msg, tag); });
  }
  void Written() override { this->Pull(); }
  void Closed() override { Finish(grpc::Status::OK); }
  void Fail(const grpc::Status& status) override { Finish(status); }

  void Finish(const grpc::Status& status) {
    this->PostFinish([&](void* tag) { writer_.Finish(status, tag); });
  }

  grpc::ServerAsyncWriter<Response> writer_;
  bool ended_ = false;
};

class fingerprintCall final : public streamCall<drivers::Fingerprint, proto::FingerprintResponse> {
 public:
  fingerprintCall(driverPluginServer* service, std::shared_ptr<plugin::CompletionPool> pool)
      : streamCall(service, std::move(pool)) {}

 private:
  void Request(void* tag) override {
    service_->RequestFingerprint(&context_, &request_, &writer_, pool_->callQueue(), pool_->queue(),
                                 tag);
  }
  void SpawnNext() override { (new fingerprintCall(service_, pool_))->Start(); }
  grpc::Status Open(const common::ContextPtr& ctx) override {
    common::Result<Stream<drivers::Fingerprint>> ch = service_->impl()->Fingerprint(ctx);
    if (!ch.ok()) return ErrorStatus(ch.error());
    if (!*ch) return ContractStatus("fingerprint channel");
    channel_ = *ch;
    return grpc::Status::OK;
  }
  grpc::Status Convert(const std::shared_ptr<const drivers::Fingerprint>& fp,
                       proto::FingerprintResponse* out) override {
    if (!fp) return ContractStatus("fingerprint");
    *out = FingerprintToProto(*fp);
    return grpc::Status::OK;
  }
  proto::FingerprintRequest request_;
};

class taskStatsCall final
    : public streamCall<structs::TaskResourceUsage, proto::TaskStatsResponse> {
 public:
  taskStatsCall(driverPluginServer* service, std::shared_ptr<plugin::CompletionPool> pool)
      : streamCall(service, std::move(pool)) {}

 private:
  void Request(void* tag) override {
    service_->RequestTaskStats(&context_, &request_, &writer_, pool_->callQueue(), pool_->queue(),
                               tag);
  }
  void SpawnNext() override { (new taskStatsCall(service_, pool_))->Start(); }
  grpc::Status Open(const common::ContextPtr& ctx) override {
    common::Result<Duration> interval = DurationFromProto(
        request_.has_collection_interval() ? &request_.collection_interval() : nullptr);
    if (!interval.ok()) {
      return ErrorStatus(common::Wrap("failed to parse collection interval", interval.error()));
    }
    common::Result<Stream<structs::TaskResourceUsage>> ch =
        service_->impl()->TaskStats(ctx, request_.task_id(), *interval);
    if (!ch.ok()) return RecoverableErrorStatus(ch.error());
    if (!*ch) return ContractStatus("task stats channel");
    channel_ = *ch;
    return grpc::Status::OK;
  }
  grpc::Status Convert(const std::shared_ptr<const structs::TaskResourceUsage>& sample,
                       proto::TaskStatsResponse* out) override {
    if (!sample) return ContractStatus("task stats sample");
    common::Result<proto::TaskStats> stats = TaskStatsToProto(*sample);
    if (!stats.ok()) {
      return ErrorStatus(common::Wrap("failed to encode task stats", stats.error()));
    }
    *out->mutable_stats() = std::move(*stats);
    return grpc::Status::OK;
  }

  proto::TaskStatsRequest request_;
};

class taskEventsCall final : public streamCall<TaskEvent, proto::DriverTaskEvent> {
 public:
  taskEventsCall(driverPluginServer* service, std::shared_ptr<plugin::CompletionPool> pool)
      : streamCall(service, std::move(pool)) {}

 private:
  void Request(void* tag) override {
    service_->RequestTaskEvents(&context_, &request_, &writer_, pool_->callQueue(), pool_->queue(),
                                tag);
  }
  void SpawnNext() override { (new taskEventsCall(service_, pool_))->Start(); }
  grpc::Status Open(const common::ContextPtr& ctx) override {
    common::Result<Stream<TaskEvent>> ch = service_->impl()->TaskEvents(ctx);
    if (!ch.ok()) return ErrorStatus(ch.error());
    if (!*ch) return ContractStatus("task event channel");
    channel_ = *ch;
    return grpc::Status::OK;
  }
  grpc::Status Convert(const std::shared_ptr<const TaskEvent>& event,
                       proto::DriverTaskEvent* out) override {
    if (!event) {
      ended_ = true;
      return grpc::Status::OK;
    }
    common::Result<proto::DriverTaskEvent> pb = TaskEventToProto(*event);
    if (!pb.ok()) return ErrorStatus(pb.error());
    *out = std::move(*pb);
    return grpc::Status::OK;
  }

  proto::TaskEventsRequest request_;
};

}  // namespace

driverPluginServer::driverPluginServer(plugin::GRPCBroker* broker,
                                       std::shared_ptr<DriverPlugin> impl,
                                       logging::LoggerPtr logger)
    : broker_(broker), impl_(std::move(impl)), logger_(std::move(logger)) {}

driverPluginServer::~driverPluginServer() {
  // The server has shut down: what is left on the queue is released here.
  if (pool_) pool_->Shutdown();
}

common::Error driverPluginServer::Register(grpc::ServerBuilder* builder) {
  if (pool_) return common::Error::Msg("driver service is already registered");
  pool_ =
      plugin::CompletionPool::Attach(builder, kLongCallThreads, [this](plugin::CompletionPool*) {
        (new waitTaskCall(this, pool_))->Start();
        (new fingerprintCall(this, pool_))->Start();
        (new taskStatsCall(this, pool_))->Start();
        (new taskEventsCall(this, pool_))->Start();
      });
  if (!pool_) return common::Error::Msg("driver service: no thread for the long calls");
  if (logger_) {
    pool_->OnCount([logger = logger_](bool started, size_t open) {
      logger->Trace(started ? "long call started" : "long call ended",
                    {"count", static_cast<uint64_t>(open)});
    });
  }
  builder->RegisterService(this);
  return common::Error();
}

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
