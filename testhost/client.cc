/*
 * Opens a gRPC channel to a plugin's unix socket and issues the host's calls on it. DialPlugin
 * chooses the transport from the handshake, and PluginClient creates its stubs on the resulting
 * channel. Single-answer methods fill a request and pass it to CallUnary with a deadline, mostly
 * one from deadlines_; streaming methods return an object that the caller reads from. BrokerStream
 * differs in running its own reader thread, whose state is shared under mu_, while write_mu_
 * orders sending against closing.
 */
#include "testhost/client.h"

#include <algorithm>

namespace testhost {

std::shared_ptr<grpc::Channel> DialUnix(const std::string& path,
                                        std::shared_ptr<grpc::ChannelCredentials> creds) {
  grpc::ChannelArguments args;
  if (creds) {
    // A socket path is no host name that a certificate could match, so the check is made against
    // the name the certificates carry.
    args.SetSslTargetNameOverride("localhost");
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // Creating the channel does not wait for a connection: a missing socket or a failed TLS
  // handshake shows up in the first call, not here.
  return grpc::CreateCustomChannel("unix:" + path, creds, args);
}

std::shared_ptr<grpc::ChannelCredentials> TlsCredentials(const std::string& server_cert_pem,
                                                         const ClientCertificate* client) {
  grpc::SslCredentialsOptions opts;
  // The plugin's certificate is self-signed, so it has to serve as its own root; setting it here
  // replaces gRPC's default roots.
  opts.pem_root_certs = server_cert_pem;
  if (client != nullptr) {
    opts.pem_private_key = client->key_pem;
    opts.pem_cert_chain = client->cert_pem;
  }
  return grpc::SslCredentials(opts);
}

common::Result<std::shared_ptr<grpc::Channel>> DialPlugin(const Handshake& handshake,
                                                          const ClientCertificate* client) {
  if (handshake.network != "unix") {
    return common::Errorf("unsupported listener network %s",
                          common::Quote(handshake.network).c_str());
  }
  // On the plain path client is ignored, even when the caller passed one.
  if (!handshake.tls()) return DialUnix(handshake.address, nullptr);
  // The handshake carries DER, while gRPC's credential options take PEM.
  common::Result<std::string> pem = DerToPem(handshake.server_cert_der);
  if (!pem.ok()) return common::Wrap("server certificate", pem.error());
  return DialUnix(handshake.address, TlsCredentials(*pem, client));
}

// ---------------------------------------------------------------------------
// BrokerStream

std::unique_ptr<BrokerStream> BrokerStream::Open(brokerpb::GRPCBroker::Stub* stub,
                                                 std::chrono::nanoseconds lifetime) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<BrokerStream> b(new BrokerStream());
  b->ctx_ = ContextWithTimeout(lifetime);
  b->stream_ = stub->StartStream(b->ctx_.get());
  // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved, since the
  // object itself does not move, and the destructor joins the thread before the members go away.
  // ctx_ and stream_ must be set before the thread starts, because ReadLoop uses stream_ without a
  // lock.
  BrokerStream* raw = b.get();
  b->reader_ = std::thread([raw] { raw->ReadLoop(); });
  return b;
}

// Closing joins the reader; destroying a std::thread that is still joinable would terminate the
// process.
BrokerStream::~BrokerStream() { (void)Close(); }

// Read blocks without holding mu_, so Received and Ended stay responsive while the plugin is
// silent. It returns false once the stream is over, whether by a normal end, an error, a deadline
// or a cancel, and ended_ is set only after the last message has been stored.
void BrokerStream::ReadLoop() {
  brokerpb::ConnInfo info;
  while (stream_->Read(&info)) {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(info);
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// gRPC allows one Write at a time on a stream, so senders take turns on write_mu_. A Read may run
// beside a Write, which is why the reader thread does not need this lock.
bool BrokerStream::Send(const brokerpb::ConnInfo& info) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_) return false;
  return stream_->Write(info);
}

// Returns a snapshot; messages arriving later do not appear in it.
std::vector<brokerpb::ConnInfo> BrokerStream::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool BrokerStream::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

// The predicate covers a stream that ended before the call as well as wakeups caused by ordinary
// messages, since ReadLoop also notifies for those. On timeout the result is the current value of
// ended_.
bool BrokerStream::WaitEnded(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ended_; });
}

grpc::Status BrokerStream::Close() {
  {
    // Taking write_mu_ waits for a running Write, and closed_ then makes later Sends return false,
    // so no write follows Finish. A call made after Close has returned, such as the destructor's,
    // gets the stored status.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (closed_) return final_;
    closed_ = true;
  }
  // The order matters: the cancel makes a blocked Read return, which lets the reader thread
  // finish, and Finish may run only once no Read is outstanding. If the plugin had not ended the
  // stream itself, the status is normally CANCELLED.
  ctx_->TryCancel();
  if (reader_.joinable()) reader_.join();
  final_ = stream_->Finish();
  return final_;
}

// ---------------------------------------------------------------------------
// PluginClient

PluginClient::PluginClient(std::shared_ptr<grpc::Channel> channel, Deadlines deadlines)
    : channel_(std::move(channel)),
      deadlines_(deadlines),
      health_(healthpb::Health::NewStub(channel_)),
      broker_(brokerpb::GRPCBroker::NewStub(channel_)),
      controller_(brokerpb::GRPCController::NewStub(channel_)),
      base_(basepb::BasePlugin::NewStub(channel_)),
      driver_(driverpb::Driver::NewStub(channel_)) {}

// Division truncates toward zero, so both parts have the same sign, as Duration requires: 1500 ms
// gives 1 s and 500000000 ns, and -1500 ms gives -1 s and -500000000 ns. The remainder stays below
// 1000000000 in magnitude and fits an int32.
void SetDuration(std::chrono::nanoseconds d, google::protobuf::Duration* out) {
  int64_t ns = d.count();
  out->set_seconds(ns / 1000000000);
  out->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

RpcResult<healthpb::HealthCheckResponse> PluginClient::HealthCheck(const std::string& service) {
  healthpb::HealthCheckRequest req;
  req.set_service(service);
  return CallUnary(health_.get(), &healthpb::Health::Stub::Check, req, deadlines_.rpc);
}

std::unique_ptr<BrokerStream> PluginClient::OpenBroker() {
  return BrokerStream::Open(broker_.get(), deadlines_.stream);
}

RpcResult<brokerpb::Empty> PluginClient::ControllerShutdown() {
  return CallUnary(controller_.get(), &brokerpb::GRPCController::Stub::Shutdown, brokerpb::Empty(),
                   deadlines_.rpc);
}

RpcResult<basepb::PluginInfoResponse> PluginClient::PluginInfo() {
  return CallUnary(base_.get(), &basepb::BasePlugin::Stub::PluginInfo, basepb::PluginInfoRequest(),
                   deadlines_.rpc);
}

RpcResult<basepb::ConfigSchemaResponse> PluginClient::ConfigSchema() {
  return CallUnary(base_.get(), &basepb::BasePlugin::Stub::ConfigSchema,
                   basepb::ConfigSchemaRequest(), deadlines_.rpc);
}

RpcResult<basepb::SetConfigResponse> PluginClient::SetConfig(
    const basepb::SetConfigRequest& request) {
  return CallUnary(base_.get(), &basepb::BasePlugin::Stub::SetConfig, request, deadlines_.rpc);
}

RpcResult<basepb::SetConfigResponse> PluginClient::SetConfig(const std::string& msgpack,
                                                             const std::string& api_version) {
  // Request fields other than these two keep their protobuf defaults.
  basepb::SetConfigRequest req;
  req.set_msgpack_config(msgpack);
  req.set_plugin_api_version(api_version);
  return SetConfig(req);
}

RpcResult<driverpb::TaskConfigSchemaResponse> PluginClient::TaskConfigSchema() {
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::TaskConfigSchema,
                   driverpb::TaskConfigSchemaRequest(), deadlines_.rpc);
}

RpcResult<driverpb::CapabilitiesResponse> PluginClient::Capabilities() {
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::Capabilities,
                   driverpb::CapabilitiesRequest(), deadlines_.rpc);
}

std::unique_ptr<ServerStream<driverpb::FingerprintResponse>> PluginClient::Fingerprint() {
  return ServerStream<driverpb::FingerprintResponse>::Open(
      driver_.get(), &driverpb::Driver::Stub::Fingerprint, driverpb::FingerprintRequest(),
      deadlines_.stream);
}

RpcResult<driverpb::RecoverTaskResponse> PluginClient::RecoverTask(
    const driverpb::RecoverTaskRequest& r) {
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::RecoverTask, r, deadlines_.container);
}

RpcResult<driverpb::StartTaskResponse> PluginClient::StartTask(const driverpb::TaskConfig& task) {
  // The request owns its task by value, so the caller's config is copied and left unchanged.
  driverpb::StartTaskRequest req;
  *req.mutable_task() = task;
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::StartTask, req, deadlines_.container);
}

RpcResult<driverpb::WaitTaskResponse> PluginClient::WaitTask(const std::string& task_id,
                                                             std::chrono::nanoseconds timeout) {
  // The timeout is not part of the request; it is the call's deadline. If the task is still
  // running when it expires, the caller gets a failed call and no exit result.
  driverpb::WaitTaskRequest req;
  req.set_task_id(task_id);
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::WaitTask, req, timeout);
}

RpcResult<driverpb::StopTaskResponse> PluginClient::StopTask(const driverpb::StopTaskRequest& r) {
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::StopTask, r, deadlines_.container);
}

RpcResult<driverpb::StopTaskResponse> PluginClient::StopTask(const std::string& task_id,
                                                             std::chrono::nanoseconds grace,
                                                             const std::string& signal) {
  driverpb::StopTaskRequest req;
  req.set_task_id(task_id);
  // The grace period travels to the plugin, while the call's own deadline remains
  // deadlines_.container, so the grace has to fit within it (300 seconds by default).
  SetDuration(grace, req.mutable_timeout());
  req.set_signal(signal);
  return StopTask(req);
}

RpcResult<driverpb::DestroyTaskResponse> PluginClient::DestroyTask(const std::string& task_id,
                                                                   bool force) {
  driverpb::DestroyTaskRequest req;
  req.set_task_id(task_id);
  req.set_force(force);
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::DestroyTask, req, deadlines_.container);
}

RpcResult<driverpb::InspectTaskResponse> PluginClient::InspectTask(const std::string& task_id) {
  driverpb::InspectTaskRequest req;
  req.set_task_id(task_id);
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::InspectTask, req, deadlines_.rpc);
}

std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>> PluginClient::TaskStats(
    const driverpb::TaskStatsRequest& r) {
  return ServerStream<driverpb::TaskStatsResponse>::Open(
      driver_.get(), &driverpb::Driver::Stub::TaskStats, r, deadlines_.stream);
}

std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>> PluginClient::TaskStats(
    const std::string& task_id, std::chrono::nanoseconds interval) {
  driverpb::TaskStatsRequest req;
  req.set_task_id(task_id);
  // An interval below one second survives the conversion: 500 ms is sent as 0 s and 500000000 ns.
  SetDuration(interval, req.mutable_collection_interval());
  return TaskStats(req);
}

std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>> PluginClient::TaskEvents() {
  return ServerStream<driverpb::DriverTaskEvent>::Open(
      driver_.get(), &driverpb::Driver::Stub::TaskEvents, driverpb::TaskEventsRequest(),
      deadlines_.stream);
}

RpcResult<driverpb::SignalTaskResponse> PluginClient::SignalTask(const std::string& task_id,
                                                                 const std::string& signal) {
  driverpb::SignalTaskRequest req;
  req.set_task_id(task_id);
  req.set_signal(signal);
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::SignalTask, req, deadlines_.rpc);
}

RpcResult<driverpb::ExecTaskResponse> PluginClient::ExecTask(const driverpb::ExecTaskRequest& r) {
  // The command may use all of its own timeout before the driver answers.
  std::chrono::nanoseconds deadline = deadlines_.rpc;
  // Only whole seconds are added, and the base deadline absorbs the fraction: with the default of
  // 60 s, a timeout of 30.5 s gives 90 s. The cap of 86400 s keeps a huge value from overflowing
  // the nanosecond count; it limits the deadline, not the timeout sent to the plugin.
  if (r.has_timeout() && r.timeout().seconds() > 0) {
    deadline += std::chrono::seconds(std::min<int64_t>(r.timeout().seconds(), 86400));
  }
  return CallUnary(driver_.get(), &driverpb::Driver::Stub::ExecTask, r, deadline);
}

RpcResult<driverpb::ExecTaskResponse> PluginClient::ExecTask(
    const std::string& task_id, const std::vector<std::string>& command,
    std::chrono::nanoseconds timeout) {
  driverpb::ExecTaskRequest req;
  req.set_task_id(task_id);
  // Each element is sent as a separate argument; nothing is joined or split here.
  for (const std::string& arg : command) req.add_command(arg);
  SetDuration(timeout, req.mutable_timeout());
  return ExecTask(req);
}

}  // namespace testhost
