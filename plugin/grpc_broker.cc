#include "plugin/grpc_broker.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>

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

gRPCBrokerServer::gRPCBrokerServer() : send_(0), recv_(0) {
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  quit_ = ctx;
  raise_quit_ = cancel;
}

void gRPCBrokerServer::Close() { raise_quit_(); }

grpc::Status gRPCBrokerServer::StartStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<proto::ConnInfo, proto::ConnInfo>* stream) {
  // Ends with this call; the sender thread watches it.
  auto [stream_ctx, end_stream] = common::Context::WithCancel(nullptr);

  std::thread sender;
  try {
    sender = std::thread([this, stream, ctx = stream_ctx] {
      for (;;) {
        auto request = send_.Recv(nullptr, {ctx, quit_});
        if (!request) return;
        common::Error err;
        if (!stream->Write(request->info)) err = common::Error::Msg("broker stream: send failed");
        request->reply->Send(err);
      }
    });
  } catch (const std::system_error&) {
    Close();
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "broker stream: no thread");
  }

  grpc::Status result = grpc::Status::OK;
  proto::ConnInfo info;
  for (;;) {
    if (!stream->Read(&info)) {
      result = context->IsCancelled()
                   ? grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")
                   : grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
      break;
    }
    if (recv_.Send(info, {stream_ctx, quit_}) != common::ChannelStatus::kOk) break;
  }
  Close();
  end_stream();
  sender.join();
  return result;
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

void GRPCBroker::ExpireLater(uint32_t id, const std::shared_ptr<Pending>& slot) {
  auto self = shared_from_this();
  auto expire = [self, id, slot] {
    slot->done->WaitFor(self->options_.PendingExpiry);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      auto it = self->streams_.find(id);
      if (it != self->streams_.end() && it->second == slot) self->streams_.erase(it);
    }
    if (self->options_.OnExpired) self->options_.OnExpired(id);
  };
  try {
    std::thread(expire).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the slot goes at once.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == slot) streams_.erase(it);
  }
}

void GRPCBroker::Run() {
  for (;;) {
    auto info = streamer_->Recv();
    if (!info.ok()) return;
    auto slot = getStream(info->service_id());
    // The slot holds one info; a second one for the same id is dropped.
    slot->ch->Send(*info, {}, common::Duration::zero());
    ExpireLater(info->service_id(), slot);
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
