#include "plugin/tls_pipe.h"

#include <errno.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plugin {

namespace {

// Poll interval used only when there is no stop descriptor.
constexpr int kFallbackPollMs = 200;
// How long the pipe may go on after a stop to deliver what is left.
constexpr auto kDrainTime = std::chrono::seconds(5);
// How long the pipe stays awake for the reply once the client's bytes have
// gone across: gRPC mostly answers within a fraction of a millisecond, and
// a pipe that slept meanwhile would pay a wakeup on every round trip on
// top of gRPC's own.
constexpr auto kReplyWait = std::chrono::microseconds(300);

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Polls fds without sleeping for up to kReplyWait; 0 when nothing came.
int PollAwake(pollfd* fds, nfds_t n) {
  const auto until = std::chrono::steady_clock::now() + kReplyWait;
  int ready = 0;
  do {
    ready = poll(fds, n, 0);
  } while (ready == 0 && std::chrono::steady_clock::now() < until);
  return ready;
}

}  // namespace

SSLOutcome SSLOutcomeOf(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return SSLOutcome::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return SSLOutcome::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return SSLOutcome::kClosed;  // close_notify
    default:
      return SSLOutcome::kFailed;
  }
}

short PollEventsFor(SSLOutcome outcome) {
  switch (outcome) {
    case SSLOutcome::kWantRead:
      return POLLIN;
    case SSLOutcome::kWantWrite:
      return POLLOUT;
    default:
      return 0;
  }
}

TLSPipe::TLSPipe(SSL* ssl, int conn, int plain, int stop_fd)
    : ssl_(ssl), conn_(conn), plain_(plain), stop_fd_(stop_fd) {}

void TLSPipe::Carry(const std::function<bool()>& is_stopped) {
  for (;;) {
    if (!Step()) return;
    if (Finished()) {
      // Everything the plaintext side wrote is in the connection's send
      // buffer, which the kernel delivers after the close.
      ERR_clear_error();
      SSL_shutdown(ssl_);  // best effort close_notify
      return;
    }
    if (!Wait(is_stopped)) return;
  }
}

bool TLSPipe::Step() {
  for (;;) {
    bool progress = false;
    if (!ReadTLS(&progress)) return false;
    WritePlain(&progress);
    if (tls_eof_ && !plain_shut_ && to_plain_.Empty()) {
      shutdown(plain_, SHUT_WR);
      plain_shut_ = true;
    }
    ReadPlain(&progress);
    if (!WriteTLS(&progress)) return false;
    if (!progress) return true;
  }
}

bool TLSPipe::ReadTLS(bool* progress) {
  while (!tls_eof_ && to_plain_.Empty() && tls_read_wait_ == 0) {
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, to_plain_.data.get(), Buffer::kSize, &got) == 1) {
      // Bytes the plaintext side will never read are dropped.
      to_plain_.len = plain_closed_ ? 0 : got;
      to_plain_.off = 0;
      *progress = true;
      // The next read waits for poll, unless OpenSSL holds input already
      // (it reads ahead: several records may have come in one read).
      if (!SSL_has_pending(ssl_)) tls_read_wait_ = POLLIN;
      return true;
    }
    const SSLOutcome outcome = SSLOutcomeOf(ssl_, 0);
    if (outcome == SSLOutcome::kFailed) return false;  // nobody to flush to
    if (outcome == SSLOutcome::kClosed) {
      tls_eof_ = true;  // the client may still read
      *progress = true;
    } else {
      tls_read_wait_ = PollEventsFor(outcome);
    }
  }
  return true;
}

void TLSPipe::WritePlain(bool* progress) {
  while (!to_plain_.Empty() && !plain_write_blocked_) {
    ssize_t n = send(plain_, to_plain_.data.get() + to_plain_.off, to_plain_.len - to_plain_.off,
                     MSG_NOSIGNAL);
    if (n > 0) {
      to_plain_.off += static_cast<size_t>(n);
      awaiting_reply_ = true;
    } else if (n < 0 && WouldBlock(errno)) {
      plain_write_blocked_ = true;
      return;
    } else {
      // The plaintext side closed; what it wrote before may still be unread.
      plain_closed_ = true;
      to_plain_.Clear();
    }
    *progress = true;
  }
}

void TLSPipe::ReadPlain(bool* progress) {
  if (plain_eof_ || !to_tls_.Empty() || plain_read_blocked_) return;
  ssize_t n = read(plain_, to_tls_.data.get(), Buffer::kSize);
  if (n > 0) {
    to_tls_.len = static_cast<size_t>(n);
    to_tls_.off = 0;
    // A short read drained the socket: the next one waits for poll.
    plain_read_blocked_ = static_cast<size_t>(n) < Buffer::kSize;
  } else if (n < 0 && WouldBlock(errno)) {
    plain_read_blocked_ = true;
    return;
  } else {
    plain_eof_ = true;
  }
  *progress = true;
}

bool TLSPipe::WriteTLS(bool* progress) {
  while (!to_tls_.Empty() && tls_write_wait_ == 0) {
    size_t put = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, to_tls_.data.get() + to_tls_.off, to_tls_.len - to_tls_.off, &put) ==
        1) {
      to_tls_.off += put;
      *progress = true;
      continue;
    }
    tls_write_wait_ = PollEventsFor(SSLOutcomeOf(ssl_, 0));
    if (tls_write_wait_ == 0) return false;
  }
  return true;
}

bool TLSPipe::Wait(const std::function<bool()>& is_stopped) {
  int wait_ms = -1;
  if (draining_) {
    wait_ms = RemainingMs(drain_deadline_);
    if (wait_ms == 0) return false;
  } else if (stop_fd_ < 0) {
    wait_ms = kFallbackPollMs;
  }
  short tls_events = 0;
  if (!tls_eof_ && to_plain_.Empty()) tls_events |= tls_read_wait_;
  if (!to_tls_.Empty()) tls_events |= tls_write_wait_;
  short plain_events = 0;
  if (plain_read_blocked_ && !plain_eof_ && to_tls_.Empty()) plain_events |= POLLIN;
  if (plain_write_blocked_ && !to_plain_.Empty()) plain_events |= POLLOUT;
  pollfd fds[3] = {{tls_events ? conn_ : -1, tls_events, 0},
                   {plain_events ? plain_ : -1, plain_events, 0},
                   {draining_ ? -1 : stop_fd_, POLLIN, 0}};

  int n = 0;
  if (awaiting_reply_) n = PollAwake(fds, 3);
  awaiting_reply_ = false;
  if (n == 0) n = poll(fds, 3, wait_ms);
  if (n < 0 && errno != EINTR) return false;

  if (fds[0].revents != 0) tls_read_wait_ = tls_write_wait_ = 0;
  if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) plain_read_blocked_ = false;
  if (fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) plain_write_blocked_ = false;
  if (draining_) return true;
  const bool stopped = stop_fd_ >= 0 ? n > 0 && fds[2].revents != 0 : is_stopped();
  if (stopped) {
    draining_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + kDrainTime;
  }
  return true;
}

}  // namespace plugin
