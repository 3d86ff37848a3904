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

namespace plugin {

namespace {

// How long a client may take for its TLS handshake (gRPC's own default).
constexpr int kHandshakeTimeoutMs = 120 * 1000;
// Poll interval used only when the stop pipe could not be made.
constexpr int kFallbackPollMs = 200;
// How long a relay may go on after a stop to deliver what gRPC wrote.
constexpr int kDrainTimeoutMs = 5 * 1000;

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
  if (ssl == nullptr || SSL_set_fd(ssl, conn) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    close(conn);
    return;
  }

  // Handshake, bounded in time and ended by Stop.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  bool handshaken = false;
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) {
      handshaken = true;
      break;
    }
    int e = SSL_get_error(ssl, r);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) break;
    if (!WaitFd(conn, events, static_cast<int>(RemainingMs(deadline)))) break;
  }
  ERR_clear_error();

  int pair[2] = {-1, -1};
  if (handshaken && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    if (!GiveToGRPC(pair[1])) close(pair[1]);
    const int plain = pair[0];
    SetNonBlocking(plain);
    Carry(ssl, conn, plain);
    close(plain);
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(conn);
}

void ConnectionServer::Carry(SSL* ssl, int conn, int plain) {
  // Decrypted bytes on their way to gRPC, and gRPC's bytes on their way to
  // the client.
  char to_plain[16384];
  size_t to_plain_len = 0, to_plain_off = 0;
  char to_tls[16384];
  size_t to_tls_len = 0, to_tls_off = 0;
  bool tls_eof = false;       // the client sends nothing more
  bool plain_shut = false;    // gRPC has been told so
  bool plain_eof = false;     // gRPC sends nothing more
  bool plain_closed = false;  // gRPC reads nothing more
  // After Stop the relay goes on until gRPC has closed its side and all it
  // wrote has reached the client (the reply to a shutdown request, for
  // one), for at most kDrainTimeoutMs.
  bool draining = false;
  std::chrono::steady_clock::time_point drain_deadline;
  for (;;) {
    bool progress = false;
    short tls_events = 0, plain_events = 0;

    if (!tls_eof && to_plain_off == to_plain_len) {
      ERR_clear_error();
      int n = SSL_read(ssl, to_plain, sizeof(to_plain));
      if (n > 0) {
        // Bytes gRPC will never read are dropped.
        to_plain_len = plain_closed ? 0 : static_cast<size_t>(n);
        to_plain_off = 0;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
          tls_events |= POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          tls_events |= POLLOUT;
        } else if (e == SSL_ERROR_ZERO_RETURN) {
          tls_eof = true;  // close_notify: the client may still read
          progress = true;
        } else {
          return;  // the client's end is gone: nobody to flush to
        }
      }
    }
    if (to_plain_off < to_plain_len) {
      ssize_t n = send(plain, to_plain + to_plain_off, to_plain_len - to_plain_off, MSG_NOSIGNAL);
      if (n > 0) {
        to_plain_off += static_cast<size_t>(n);
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        plain_events |= POLLOUT;
      } else {
        // gRPC closed its side; what it wrote before may still be unread.
        plain_closed = true;
        to_plain_off = to_plain_len = 0;
        progress = true;
      }
    }
    if (tls_eof && !plain_shut && to_plain_off == to_plain_len) {
      shutdown(plain, SHUT_WR);
      plain_shut = true;
    }
    if (!plain_eof && to_tls_off == to_tls_len) {
      ssize_t n = read(plain, to_tls, sizeof(to_tls));
      if (n > 0) {
        to_tls_len = static_cast<size_t>(n);
        to_tls_off = 0;
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        plain_events |= POLLIN;
      } else {
        plain_eof = true;
        progress = true;
      }
    }
    if (to_tls_off < to_tls_len) {
      ERR_clear_error();
      int n = SSL_write(ssl, to_tls + to_tls_off, static_cast<int>(to_tls_len - to_tls_off));
      if (n > 0) {
        to_tls_off += static_cast<size_t>(n);
        progress = true;
      } else {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
          tls_events |= POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          tls_events |= POLLOUT;
        } else {
          return;  // the client's end is gone
        }
      }
    }
    if (plain_eof && to_tls_off == to_tls_len) {
      // Everything gRPC wrote is in the connection's send buffer, which the
      // kernel delivers after the close.
      ERR_clear_error();
      SSL_shutdown(ssl);  // best effort close_notify
      return;
    }
    if (progress) continue;

    int wait_ms = -1;
    if (draining) {
      wait_ms = static_cast<int>(RemainingMs(drain_deadline));
      if (wait_ms == 0) return;
    } else if (stop_rd_ < 0) {
      wait_ms = kFallbackPollMs;
    }
    pollfd fds[3] = {{tls_events ? conn : -1, tls_events, 0},
                     {plain_events ? plain : -1, plain_events, 0},
                     {draining ? -1 : stop_rd_, POLLIN, 0}};
    int n = poll(fds, 3, wait_ms);
    if (n < 0 && errno != EINTR) return;
    if (draining) continue;
    bool stop = n > 0 && fds[2].revents != 0;
    if (stop_rd_ < 0) {
      std::lock_guard<std::mutex> lock(mu_);
      stop = stopped_;
    }
    if (stop) {
      draining = true;
      drain_deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
    }
  }
}

}  // namespace plugin
