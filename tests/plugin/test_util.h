// Helpers shared by the plugin-serving tests: private temporary
// directories, polling waits, child processes with captured output, an
// in-process GRPCServer on a real socket, and a raw TLS client.
//
// Every helper cleans up in its destructor (kills and reaps its child,
// stops its server, removes its directory). Helpers are not thread-safe
// unless stated.
#pragma once

#include <grpcpp/channel.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/grpc_server.h"
#include "plugin/listener.h"
#include "plugin/mtls.h"

namespace plugintest {

using namespace std::chrono_literals;

// Generous deadlines: the suite runs on loaded machines.
inline constexpr std::chrono::milliseconds kWait = 60s;
inline constexpr std::chrono::seconds kRpcDeadline = 90s;

// A fresh directory, unique per process and instance; removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Names of the entries in the directory.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

// Polls cond until it holds or timeout passes; true when it held.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kWait);

bool IsSocket(const std::string& path);
bool Exists(const std::string& path);

// A child process with its standard output and error captured by reader
// threads (so the child never blocks on them). Its standard input is
// /dev/null and it inherits no other descriptor. Captured text may be read
// from any thread.
class Child {
 public:
  // env is the whole environment of the child.
  Child(const std::string& program, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until pred holds on the whole captured text of the stream.
  bool WaitStdout(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = kWait) const;
  bool WaitStderr(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = kWait) const;
  // The first line of standard output (without its newline), once complete.
  std::optional<std::string> WaitFirstStdoutLine(std::chrono::milliseconds timeout = kWait) const;

  // Exit status (>= 0), or -signal when killed by one; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kWait);
  void Signal(int sig) const;

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool eof = false;
  };
  void ReadLoop(Stream* stream);
  bool WaitFor(const Stream& stream, const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The open descriptors of process pid, other than 0, 1 and 2, that are not
// close-on-exec (and would so reach every program it starts), each as
// "number -> target (flags)". Empty when there are none.
std::vector<std::string> InheritableFds(pid_t pid);

// The fields of a handshake line, split at '|'.
std::vector<std::string> SplitHandshake(const std::string& line);

// Lines of text (without newlines); a last line without newline is kept.
std::vector<std::string> Lines(const std::string& text);

// A GRPCServer serving a fresh listener in dir on its own thread.
class RunningServer {
 public:
  // configure may set fields of the server before Init.
  explicit RunningServer(const std::string& dir,
                         const std::function<void(plugin::GRPCServer&)>& configure = nullptr);
  ~RunningServer();

  common::Error init_error;  // Init's result
  plugin::GRPCServer server;
  plugin::ListenerPtr listener;

  std::string path() const { return listener->Address(); }
  // A plain (no TLS) client channel to the socket.
  std::shared_ptr<grpc::Channel> Channel() const;
  // True once Serve has ended.
  bool Done() const { return server.DoneCh()->Done(); }

 private:
  std::thread serving_;
};

// Health Check through channel; the status code and the serving status.
struct HealthAnswer {
  int code = -1;
  std::string message;
  int status = -1;
};
HealthAnswer CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& service);

// A raw TLS client on a unix socket. It presents an HTTP/2 client preface
// after the handshake and reports whether the server's SETTINGS frame came
// back through the connection.
struct TLSClientOptions {
  std::string CertPEM;  // empty: no client certificate
  std::string KeyPEM;
  int MinVersion = 0;  // 0: library default
  int MaxVersion = 0;
  bool LowSecurity = false;  // allow old protocol versions on this side
};
struct TLSClientResult {
  bool connected = false;          // the socket connected
  bool handshake_ok = false;       // the client finished its handshake
  int version = 0;                 // negotiated protocol version
  std::string alpn;                // selected application protocol
  bool got_settings = false;       // the gRPC server's SETTINGS frame arrived
  unsigned long error_reason = 0;  // reason code of the first OpenSSL error
  std::string error_text;
};
TLSClientResult TryTLS(const std::string& socket_path, const TLSClientOptions& options);

// A generated certificate, or a test failure.
plugin::GeneratedCert MustGenerateCert();

}  // namespace plugintest
