#include "plugin/conn_server.h"

#include <errno.h>
#include <fcntl.h>
#include <grpcpp/server_posix.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "plugin/tls_pipe.h"

namespace plugin {

namespace {

// How long a client may take for its TLS handshake (gRPC's own default).
constexpr int kHandshakeTimeoutMs = 120 * 1000;
// Poll interval used only when the stop pipe could not be made.
constexpr int kFallbackPollMs = 200;

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Accept failures that concern only the one connection; the loop goes on.
bool RetryAtOnce(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
         err == EPROTO || err == EPERM;
}
// Resource shortages: the loop goes on after a growing pause.
bool RetryLater(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

long RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

ConnectionServer::ConnectionServer(grpc::Server* server, TLSContextPtr tls)
    : server_(server), tls_(std::move(tls)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    stop_rd_ = fds[0];
    stop_wr_ = fds[1];
  }
}

ConnectionServer::~ConnectionServer() {
  Stop();
  WaitRelays();
  if (stop_rd_ >= 0) close(stop_rd_);
  if (stop_wr_ >= 0) close(stop_wr_);
}

void ConnectionServer::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    if (stop_wr_ >= 0) {
      // The pipe stays readable from now on: every waiter wakes.
      ssize_t n = write(stop_wr_, "x", 1);
      (void)n;
    }
    cv_.notify_all();
  }
  cv_.wait(lock, [this] { return !serving_; });
}

void ConnectionServer::WaitRelays() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return relays_ == 0; });
}

bool ConnectionServer::WaitFd(int fd, short events, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return false;
    }
    int wait_ms = timeout_ms < 0 ? -1 : static_cast<int>(RemainingMs(deadline));
    if (timeout_ms >= 0 && wait_ms == 0) return false;
    if (stop_rd_ < 0 && (wait_ms < 0 || wait_ms > kFallbackPollMs)) wait_ms = kFallbackPollMs;
    pollfd fds[2] = {{fd, events, 0}, {stop_rd_, POLLIN, 0}};
    int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && fds[1].revents != 0) return false;
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

common::Error ConnectionServer::Serve(const ListenerPtr& listener) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return {};
    serving_ = true;
  }
  common::Error result;
  const int lfd = listener->Fd();
  // Non-blocking, so that a connection that vanished between the poll and
  // the accept cannot block the loop.
  SetNonBlocking(lfd);
  int backoff_ms = 0;
  while (WaitFd(lfd, POLLIN, -1)) {
    int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      backoff_ms = 0;
      HandOver(conn);
      continue;
    }
    const int err = errno;
    if (RetryAtOnce(err)) continue;
    if (RetryLater(err)) {
      backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
      // Sleeps unless stopped; the stop pipe is the only fd watched.
      if (stop_rd_ >= 0) {
        pollfd stop = {stop_rd_, POLLIN, 0};
        poll(&stop, 1, backoff_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
      }
      continue;
    }
    result = common::Errorf("accept unix %s: %s", listener->Address().c_str(), strerror(err));
    break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;
  cv_.notify_all();
  return result;
}

bool ConnectionServer::GiveToGRPC(int fd) {
  SetNonBlocking(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  grpc::AddInsecureChannelFromFd(server_, fd);
  return true;
}

void ConnectionServer::HandOver(int conn) {
  if (!tls_) {
    if (!GiveToGRPC(conn)) close(conn);
    return;
  }
  StartRelay(conn);
}

void ConnectionServer::StartRelay(int conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++relays_;
  }
  try {
    std::thread([this, conn] {
      Relay(conn);
      std::lock_guard<std::mutex> lock(mu_);
      --relays_;
      cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: this one connection is refused.
    close(conn);
    std::lock_guard<std::mutex> lock(mu_);
    --relays_;
    cv_.notify_all();
  }
}

void ConnectionServer::Relay(int conn) {
  // A peer that goes away must not end the process: writes to its socket
  // (also OpenSSL's) raise SIGPIPE, held off in this thread only. The
  // signal is never unblocked here, and the thread starts no processes.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  SetNonBlocking(conn);
  SSL* ssl = SSL_new(tls_->ctx());
  if (ssl != nullptr && SSL_set_fd(ssl, conn) == 1 && Handshake(ssl, conn)) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      if (!GiveToGRPC(pair[1])) close(pair[1]);
      SetNonBlocking(pair[0]);
      TLSPipe(ssl, conn, pair[0], stop_rd_).Carry([this] { return IsStopped(); });
      close(pair[0]);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(conn);
}

bool ConnectionServer::Handshake(SSL* ssl, int conn) {
  // Bounded in time and ended by Stop.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) return true;
    const short events = PollEventsFor(SSLOutcomeOf(ssl, r));
    if (events == 0) return false;
    if (!WaitFd(conn, events, static_cast<int>(RemainingMs(deadline)))) return false;
  }
}

bool ConnectionServer::IsStopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

}  // namespace plugin
