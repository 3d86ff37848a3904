// TLSPipe: carries bytes between an established TLS connection and a
// plaintext socket (gRPC's end of a socket pair), in both directions, until
// the plaintext side has ended and been flushed to the client, or the
// client is gone. Also the one mapping of OpenSSL's SSL_get_error that the
// TLS server code uses.
//
// A TLSPipe borrows the SSL object and both descriptors (non-blocking), and
// lives on the one thread that calls Carry; nothing of it is shared.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace plugin {

// What a TLS call that did not succeed asks for next.
enum class SSLOutcome { kWantRead, kWantWrite, kClosed, kFailed };

// The outcome of the failed call on ssl whose result was r (the error queue
// must have been cleared before that call).
SSLOutcome SSLOutcomeOf(SSL* ssl, int r);

// The poll events to wait for before retrying; 0 when retrying is pointless.
short PollEventsFor(SSLOutcome outcome);

class TLSPipe {
 public:
  // stop_fd becomes readable when the server stops; -1 when there is none
  // (then Carry asks is_stopped every little while).
  TLSPipe(SSL* ssl, int conn, int plain, int stop_fd);
  TLSPipe(const TLSPipe&) = delete;
  TLSPipe& operator=(const TLSPipe&) = delete;

  // Returns when done. After a stop it goes on until the plaintext side has
  // ended and all of it has reached the client (the reply to a shutdown
  // request, for one), for a few seconds at most.
  void Carry(const std::function<bool()>& is_stopped);

 private:
  // Bytes on their way in one direction.
  struct Buffer {
    static constexpr size_t kSize = 64 * 1024;
    std::unique_ptr<char[]> data{new char[kSize]};
    size_t len = 0;
    size_t off = 0;
    bool Empty() const { return off == len; }
    void Clear() { len = off = 0; }
  };

  // Moves what can move now; false when the client's end is gone.
  bool Step();
  // Decrypts into to_plain_ when it is empty and input is at hand; false
  // when the client's end is gone.
  bool ReadTLS(bool* progress);
  void WritePlain(bool* progress);
  void ReadPlain(bool* progress);
  // Encrypts to_tls_ onto the connection; false when the client is gone.
  bool WriteTLS(bool* progress);
  bool Finished() const { return plain_eof_ && to_tls_.Empty(); }
  // Waits for an event that lets a blocked direction go on; false when it
  // is time to give up.
  bool Wait(const std::function<bool()>& is_stopped);

  SSL* const ssl_;
  const int conn_;
  const int plain_;
  const int stop_fd_;
  // Decrypted bytes on their way to the plaintext side, and its bytes on
  // their way to the client.
  Buffer to_plain_, to_tls_;
  // Poll events that the next TLS read and write wait for (0: try now).
  short tls_read_wait_ = 0;
  short tls_write_wait_ = 0;
  bool plain_read_blocked_ = false;   // until poll reports plain readable
  bool plain_write_blocked_ = false;  // until poll reports plain writable
  bool tls_eof_ = false;              // the client sends nothing more
  bool plain_shut_ = false;           // the plaintext side has been told so
  bool plain_eof_ = false;            // the plaintext side sends nothing more
  bool plain_closed_ = false;         // the plaintext side reads nothing more
  bool awaiting_reply_ = false;       // the client's bytes just went across
  bool draining_ = false;             // stopped; delivering what is left
  std::chrono::steady_clock::time_point drain_deadline_;
};

}  // namespace plugin
