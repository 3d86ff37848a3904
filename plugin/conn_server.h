// ConnectionServer: feeds the connections of a listener to a gRPC server.
//
// The gRPC server has no listening port of its own; each accepted connection
// is handed to it as a file descriptor. Without TLS the connection itself is
// handed over. With TLS, a relay thread per connection runs the TLS server
// handshake (so a slow client never holds up the accept loop) and then
// carries the plaintext over a socket pair whose other end gRPC reads (see
// TLSPipe). gRPC's own TLS is not used: it serves only connections it
// accepts itself, and it offers a P-521 certificate on TLS 1.3 only.
// A relay outlives Stop for a short while: until gRPC has closed its end and
// everything it wrote there has gone out to the client.
//
// Serve runs on one thread; Stop may be called from any thread, any number
// of times. The gRPC server and the TLS context must outlive this object; the
// destructor stops serving and waits for the relays to end.
#pragma once

#include <grpcpp/server.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "plugin/listener.h"
#include "plugin/mtls.h"

namespace plugin {

class ConnectionServer {
 public:
  // tls may be null (plain HTTP/2 on the socket).
  ConnectionServer(grpc::Server* server, TLSContextPtr tls);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Accepts connections until Stop is called (success) or accepting fails
  // for good (the error). Does not close the listener. Call at most once.
  common::Error Serve(const ListenerPtr& listener);

  // Ends Serve and every relay. When it returns, Serve's loop has left and
  // no further connection reaches the gRPC server.
  void Stop();

  // Waits until every relay thread has ended.
  void WaitRelays();

 private:
  void HandOver(int conn);
  void StartRelay(int conn);
  // Serves one TLS connection: handshake, then the plaintext carried to
  // and from gRPC over a socket pair.
  void Relay(int conn);
  // The TLS server handshake, bounded in time; false when it failed, timed
  // out or the server stopped.
  bool Handshake(SSL* ssl, int conn);
  bool IsStopped();
  // Hands fd to the gRPC server unless stopped; false when it was not taken.
  bool GiveToGRPC(int fd);
  // Waits for events on fd, or the stop signal, for at most timeout_ms (-1:
  // no limit). False when stopped or timed out.
  bool WaitFd(int fd, short events, int timeout_ms);

  grpc::Server* const server_;
  const TLSContextPtr tls_;
  int stop_rd_ = -1;
  int stop_wr_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool serving_ = false;
  int relays_ = 0;
};

}  // namespace plugin
