// The connection broker: the plugin end of the host's broker stream, and the
// broker through which plugin code can offer or find extra connections.
//
// gRPCBrokerServer is the "GRPCBroker" service. Its end closes for good when
// the first broker stream ends (or on Close): from then on Send and Recv
// report "broker closed". The stream holds no thread: it is served on a
// completion pool of one thread, which also carries Send's requests to the
// host. GRPCBroker runs the dispatcher (Run, on a thread of its owner) that
// sorts the received connection infos into pending slots by service id and
// drops the slots nobody dials in time. All methods of both classes may be
// called from any thread. GRPCBroker is always held by a std::shared_ptr
// (see New). A registered gRPCBrokerServer must outlive the gRPC server it
// is registered on, and that server must have shut down before it goes.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "plugin/completion_pool.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/listener.h"
#include "plugin/server.h"

namespace plugin {

class gRPCBrokerServer final : public proto::GRPCBroker::AsyncService {
 public:
  gRPCBrokerServer();
  ~gRPCBrokerServer() override;

  // Registers the service and its completion pool on builder (once).
  common::Error Register(grpc::ServerBuilder* builder);

  // Sends info to the host through the open stream; waits for a stream.
  common::Error Send(const proto::ConnInfo& info);
  // The next info from the host.
  common::Result<proto::ConnInfo> Recv();
  // Like Recv, but gives up after timeout with no info (nullopt).
  common::Result<std::optional<proto::ConnInfo>> RecvWithin(common::Duration timeout);
  // Closes this end (once).
  void Close();

 private:
  friend class brokerStreamCall;
  struct SendRequest {
    proto::ConnInfo info;
    common::ChannelPtr<common::Error> reply;  // capacity 1
  };

  common::Channel<SendRequest> send_;
  // One info may wait here for the dispatcher, so that the stream can hand
  // it over without waiting.
  common::Channel<proto::ConnInfo> recv_;
  common::ContextPtr quit_;
  common::CancelFunc raise_quit_;
  std::shared_ptr<CompletionPool> pool_;
};

struct BrokerOptions {
  // How long a received info waits for its Dial before it is dropped.
  common::Duration PendingExpiry = std::chrono::seconds(5);
  // How long Dial waits for the info of its id.
  common::Duration DialTimeout = std::chrono::seconds(5);
  // Called once the slot of a received info is gone, used or expired
  // (tests).
  std::function<void(uint32_t id)> OnExpired;
};

class GRPCBroker : public std::enable_shared_from_this<GRPCBroker> {
 public:
  using ServerFactory = std::function<std::unique_ptr<grpc::ServerBuilder>()>;

  // tls may be null (plain connections).
  static std::shared_ptr<GRPCBroker> New(std::shared_ptr<gRPCBrokerServer> streamer,
                                         std::shared_ptr<const TLSConfig> tls,
                                         BrokerOptions options = {});

  // 1, 2, 3, ...
  uint32_t NextId();

  // Opens a fresh listener and announces it to the host under id.
  common::Result<ListenerPtr> Accept(uint32_t id);

  // Accepts under id and serves the server that factory builds (with its
  // services registered) until the broker closes or serving fails. Failures
  // go to the plain-text log.
  void AcceptAndServe(uint32_t id, const ServerFactory& factory);

  // A client connection to what the host announced under id.
  common::Result<std::shared_ptr<grpc::Channel>> Dial(uint32_t id);

  // Closes the broker end and raises the done signal (both once).
  common::Error Close();

  // The dispatcher: runs until the broker end is closed.
  void Run();

  // Number of pending slots (for tests and diagnostics).
  size_t PendingCount() const;

 private:
  struct Pending {
    common::ChannelPtr<proto::ConnInfo> ch;  // capacity 1
    common::ContextPtr done;
    common::CancelFunc finish;
  };

  GRPCBroker(std::shared_ptr<gRPCBrokerServer> streamer, std::shared_ptr<const TLSConfig> tls,
             BrokerOptions options);
  std::shared_ptr<Pending> getStream(uint32_t id);
  // Removes slot if it is still the one of id; true when it did.
  bool dropSlot(uint32_t id, const std::shared_ptr<Pending>& slot);

  std::atomic<uint32_t> nextId_{0};
  const std::shared_ptr<gRPCBrokerServer> streamer_;
  const std::shared_ptr<const TLSConfig> tls_;
  const BrokerOptions options_;
  common::ContextPtr doneCh_;
  common::CancelFunc raise_done_;

  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Pending>> streams_;
};

}  // namespace plugin
