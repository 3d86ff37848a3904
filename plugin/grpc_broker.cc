#include "plugin/grpc_broker.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "plugin/conn_server.h"
#include "plugin/mtls.h"
#include "plugin/plain_log.h"

namespace plugin {

namespace {

common::Error BrokerClosed() { return common::Error::Msg("broker closed"); }

// A gRPC target naming the resolved TCP address host:port.
common::Result<std::string> ResolveTCP(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return common::Errorf("address %s: missing port in address", address.c_str());
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return common::Errorf("lookup %s: %s", address.c_str(), gai_strerror(rc));
  char name[NI_MAXHOST];
  char serv[NI_MAXSERV];
  std::string target;
  if (getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof(name), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    target = found->ai_family == AF_INET6 ? "ipv6:[" + std::string(name) + "]:" + serv
                                          : "ipv4:" + std::string(name) + ":" + serv;
  }
  freeaddrinfo(found);
  if (target.empty()) return common::Errorf("lookup %s: no address", address.c_str());
  return target;
}

}  // namespace

gRPCBrokerServer::gRPCBrokerServer() : send_(0), recv_(1) {
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  quit_ = ctx;
  raise_quit_ = cancel;
}

gRPCBrokerServer::~gRPCBrokerServer() {
  // The server has shut down: what is left on the queue is released here.
  if (pool_) pool_->Shutdown();
}

void gRPCBrokerServer::Close() { raise_quit_(); }

// One broker stream. Reads go to the dispatcher's queue, one at a time: the
// next read starts once the info before it has been handed over. Send's
// requests are taken when no write is in flight. The first end of either
// side (the host ends the stream, a read fails) closes the broker end and
// finishes the call once no write is in flight.
class brokerStreamCall final : public AsyncCall {
 public:
  brokerStreamCall(gRPCBrokerServer* service, std::shared_ptr<CompletionPool> pool)
      : AsyncCall(std::move(pool)),
        service_(service),
        stream_(&context_),
        request_op_(this, [this](bool ok) { OnRequest(ok); }),
        done_op_(this, [this](bool) { OnDone(); }),
        read_op_(this, [this](bool ok) { OnRead(ok); }),
        write_op_(this, [this](bool ok) { OnWrite(ok); }),
        finish_op_(this, [](bool) {}),
        retry_op_(this, [this](bool) { OnRetry(); }) {}

  ~brokerStreamCall() override { service_->send_.NotifyWhenReady(nullptr); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    context_.AsyncNotifyWhenDone(&done_op_);
    Post(&request_op_, [this](void* tag) {
      service_->RequestStartStream(&context_, &stream_, pool_->callQueue(), pool_->queue(), tag);
    });
  }

 private:
  // How long a read info waits before it tries again to reach a dispatcher
  // that has not taken the one before it.
  static constexpr auto kHandOverRetry = std::chrono::milliseconds(1);

  void OnRequest(bool ok) {
    if (!ok) return;  // the server is shutting down
    Matched();
    Expect();  // the done tag
    (new brokerStreamCall(service_, pool_))->Start();
    Read();
    PullSend();
  }

  void Read() {
    reading_ = Post(&read_op_, [this](void* tag) { stream_.Read(&in_, tag); });
  }

  // A failed read: the host has closed its side (the call waits for the
  // status) or the call was cancelled (nobody waits).
  void OnRead(bool ok) {
    reading_ = false;
    if (!ok) {
      End(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"));
      return;
    }
    HandOver();
  }

  void HandOver() {
    if (ending_) return;
    if (service_->quit_->Done()) {
      End(grpc::Status::OK);
      return;
    }
    if (service_->recv_.Send(in_, {}, common::Duration::zero()) == common::ChannelStatus::kOk) {
      Read();
      return;
    }
    // The dispatcher still has the info before this one.
    waiting_ = Post(&retry_op_, [this](void* tag) {
      retry_.Set(pool_->callQueue(), std::chrono::system_clock::now() + kHandOverRetry, tag);
    });
  }

  void OnRetry() {
    waiting_ = false;
    HandOver();
  }

  // A cancelled call starts no operation; an outstanding read or write
  // fails by itself, a waiting hand-over ends here.
  void OnDone() {
    if (!context_.IsCancelled()) return;
    cancelled_ = true;
    End(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
    if (waiting_) retry_.Cancel();
  }

  // Takes Send's next request when no write is in flight.
  void PullSend() {
    while (!writing_ && !ending_) {
      std::optional<gRPCBrokerServer::SendRequest> request = service_->send_.TryRecv();
      if (request) {
        reply_ = request->reply;
        writing_ = Post(&write_op_, [&](void* tag) { stream_.Write(request->info, tag); });
        if (!writing_) {
          reply_->Send(common::Error::Msg("broker stream: send failed"));
          reply_.reset();
        }
        return;
      }
      if (!service_->send_.NotifyWhenReady(MakeWakeup())) return;
    }
  }

  void OnWake() override {
    if (!cancelled_) PullSend();
  }

  void OnWrite(bool ok) {
    writing_ = false;
    common::Error err;
    if (!ok) err = common::Error::Msg("broker stream: send failed");
    reply_->Send(err);
    reply_.reset();
    if (ending_) {
      FinishNow();
    } else {
      PullSend();
    }
  }

  // Closes the broker end; the call finishes once no write is in flight.
  void End(const grpc::Status& status) {
    if (ending_) return;
    ending_ = true;
    status_ = status;
    service_->Close();
    if (!writing_) FinishNow();
  }

  void FinishNow() {
    if (finished_ || cancelled_) return;
    finished_ = true;
    if (waiting_) retry_.Cancel();
    Post(&finish_op_, [this](void* tag) { stream_.Finish(status_, tag); });
  }

  gRPCBrokerServer* const service_;
  grpc::ServerContext context_;
  grpc::ServerAsyncReaderWriter<proto::ConnInfo, proto::ConnInfo> stream_;
  Op request_op_;
  Op done_op_;
  Op read_op_;
  Op write_op_;
  Op finish_op_;
  Op retry_op_;
  grpc::Alarm retry_;
  proto::ConnInfo in_;
  common::ChannelPtr<common::Error> reply_;
  grpc::Status status_;
  bool reading_ = false;
  bool writing_ = false;
  bool waiting_ = false;
  bool cancelled_ = false;
  bool ending_ = false;
  bool finished_ = false;
};

common::Error gRPCBrokerServer::Register(grpc::ServerBuilder* builder) {
  if (pool_) return common::Error::Msg("broker service is already registered");
  pool_ = CompletionPool::Attach(
      builder, 1, [this](CompletionPool*) { (new brokerStreamCall(this, pool_))->Start(); });
  if (!pool_) return common::Error::Msg("broker: no thread for the stream");
  builder->RegisterService(this);
  return {};
}

common::Error gRPCBrokerServer::Send(const proto::ConnInfo& info) {
  auto reply = common::MakeChannel<common::Error>(1);
  if (send_.Send(SendRequest{info, reply}, {quit_}) != common::ChannelStatus::kOk) {
    return BrokerClosed();
  }
  // Once taken, the request is always answered.
  auto err = reply->Recv();
  return err ? *err : BrokerClosed();
}

common::Result<proto::ConnInfo> gRPCBrokerServer::Recv() {
  auto info = recv_.Recv(nullptr, {quit_});
  if (!info) return BrokerClosed();
  return *info;
}

common::Result<std::optional<proto::ConnInfo>> gRPCBrokerServer::RecvWithin(
    common::Duration timeout) {
  common::ChannelStatus status;
  auto info = recv_.Recv(&status, {quit_}, timeout);
  if (info) return std::optional<proto::ConnInfo>(std::move(*info));
  if (status == common::ChannelStatus::kTimeout) return std::optional<proto::ConnInfo>();
  return BrokerClosed();
}

std::shared_ptr<GRPCBroker> GRPCBroker::New(std::shared_ptr<gRPCBrokerServer> streamer,
                                            std::shared_ptr<const TLSConfig> tls,
                                            BrokerOptions options) {
  return std::shared_ptr<GRPCBroker>(new GRPCBroker(std::move(streamer), std::move(tls), options));
}

GRPCBroker::GRPCBroker(std::shared_ptr<gRPCBrokerServer> streamer,
                       std::shared_ptr<const TLSConfig> tls, BrokerOptions options)
    : streamer_(std::move(streamer)), tls_(std::move(tls)), options_(options) {
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  doneCh_ = ctx;
  raise_done_ = cancel;
}

uint32_t GRPCBroker::NextId() { return nextId_.fetch_add(1) + 1; }

std::shared_ptr<GRPCBroker::Pending> GRPCBroker::getStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_shared<Pending>();
    slot->ch = common::MakeChannel<proto::ConnInfo>(1);
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    slot->done = ctx;
    slot->finish = cancel;
  }
  return slot;
}

size_t GRPCBroker::PendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

bool GRPCBroker::dropSlot(uint32_t id, const std::shared_ptr<Pending>& slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second != slot) return false;
    streams_.erase(it);
  }
  if (options_.OnExpired) options_.OnExpired(id);
  return true;
}

void GRPCBroker::Run() {
  // Slots of received infos by the time they expire; a slot that Dial has
  // used is gone from streams_ already and is skipped here.
  using Clock = std::chrono::steady_clock;
  std::multimap<Clock::time_point, std::pair<uint32_t, std::shared_ptr<Pending>>> expiries;
  for (;;) {
    common::Duration wait = std::chrono::hours(24);
    if (!expiries.empty()) {
      wait = std::max(common::Duration::zero(), std::chrono::duration_cast<common::Duration>(
                                                    expiries.begin()->first - Clock::now()));
    }
    auto info = streamer_->RecvWithin(wait);
    if (!info.ok()) return;
    if (*info) {
      const uint32_t id = (*info)->service_id();
      auto slot = getStream(id);
      // The slot holds one info; a second one for the same id is dropped.
      slot->ch->Send(**info, {}, common::Duration::zero());
      expiries.emplace(Clock::now() + options_.PendingExpiry, std::make_pair(id, slot));
    }
    const auto now = Clock::now();
    while (!expiries.empty() && expiries.begin()->first <= now) {
      auto [id, slot] = expiries.begin()->second;
      expiries.erase(expiries.begin());
      dropSlot(id, slot);
    }
  }
}

common::Result<ListenerPtr> GRPCBroker::Accept(uint32_t id) {
  auto listener = serverListener();
  if (!listener.ok()) return listener.error();
  proto::ConnInfo info;
  info.set_service_id(id);
  info.set_network((*listener)->Network());
  info.set_address((*listener)->Address());
  if (auto err = streamer_->Send(info)) {
    // Nobody will connect: do not leave the socket file behind.
    (*listener)->Close();
    return err;
  }
  return *listener;
}

void GRPCBroker::AcceptAndServe(uint32_t id, const ServerFactory& factory) {
  auto listener = Accept(id);
  if (!listener.ok()) {
    PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", listener.error().message().c_str());
    return;
  }
  TLSContextPtr tls;
  if (tls_) {
    auto made = TLSContext::New(*tls_);
    if (!made.ok()) {
      PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", made.error().message().c_str());
      (*listener)->Close();
      return;
    }
    tls = *made;
  }
  std::unique_ptr<grpc::ServerBuilder> builder = factory();
  std::unique_ptr<grpc::Server> server = builder ? builder->BuildAndStart() : nullptr;
  if (!server) {
    PlainLogf("[ERR] plugin: plugin acceptAndServe error: %s", "grpc server did not start");
    (*listener)->Close();
    return;
  }

  {
    ConnectionServer conns(server.get(), tls);
    auto [closed, raise_closed] = common::Context::WithCancel(nullptr);
    std::thread serving;
    try {
      serving = std::thread([&conns, &listener, raise = raise_closed] {
        conns.Serve(*listener);
        raise();
      });
    } catch (const std::system_error&) {
      raise_closed();
    }
    common::WaitAny({&doneCh_, &closed}, nullptr);
    // Whichever ended first, the other follows: serving ends with a
    // graceful stop, the wait with the close signal.
    conns.Stop();
    server->Shutdown();
    raise_closed();
    if (serving.joinable()) serving.join();
  }
  (*listener)->Close();
}

common::Result<std::shared_ptr<grpc::Channel>> GRPCBroker::Dial(uint32_t id) {
  auto slot = getStream(id);
  common::ChannelStatus status;
  auto info = slot->ch->Recv(&status, {}, options_.DialTimeout);
  if (!info) return common::Error::Msg("timeout waiting for connection info");
  slot->finish();
  // Used: the slot goes now rather than at its expiry.
  dropSlot(id, slot);

  std::string target;
  if (info->network() == "tcp") {
    auto resolved = ResolveTCP(info->address());
    if (!resolved.ok()) return resolved.error();
    target = *resolved;
  } else if (info->network() == "unix") {
    target = "unix:" + info->address();
  } else {
    return common::Errorf("Unknown address type: %s", info->address().c_str());
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls_) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls_->ClientCAPEM;
    ssl.pem_private_key = tls_->KeyPEM;
    ssl.pem_cert_chain = tls_->CertPEM;
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateChannel(target, creds);
  if (!channel) return common::Errorf("dial %s: failed", target.c_str());
  return channel;
}

common::Error GRPCBroker::Close() {
  streamer_->Close();
  raise_done_();
  return {};
}

}  // namespace plugin
