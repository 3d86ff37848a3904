#include "plugin/server.h"

#include <errno.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "plugin/grpc_server.h"
#include "plugin/listener.h"
#include "plugin/mtls.h"
#include "plugin/plain_log.h"

namespace plugin {

namespace {

constexpr char kMisconfiguredText[] =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";
constexpr char kNotAPluginText[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The version of the plugin-serving layer's own protocol.
constexpr int kCoreProtocolVersion = 1;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Plain text on standard error, then the end of the process. _exit, not
// exit: other threads (the driver's) may be running.
[[noreturn]] void Die(std::string_view text, int status) {
  fflush(stdout);
  fflush(stderr);
  WriteAll(STDERR_FILENO, text);
  _exit(status);
}

// A signed decimal integer: an optional sign and at least one digit, nothing
// else.
bool ParseVersion(std::string_view piece, int64_t* out) {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

class ListenerCloser {
 public:
  explicit ListenerCloser(ListenerPtr listener) : listener_(std::move(listener)) {}
  ~ListenerCloser() { listener_->Close(); }

 private:
  ListenerPtr listener_;
};

// SIGINT goes through a self-pipe: the handler only writes a byte.
int g_interrupt_wr = -1;

void OnInterrupt(int) {
  const int saved = errno;
  if (g_interrupt_wr >= 0) {
    ssize_t n = write(g_interrupt_wr, "i", 1);
    (void)n;
  }
  errno = saved;
}

// Catches SIGINT for the life of the process: an interrupt never ends the
// plugin (the host ends it through its controller). A thread reads the
// self-pipe and logs each interrupt with its running count. The signal is
// caught rather than blocked: a blocked mask would be inherited by every
// child process (the containers among them).
void StartInterruptCounter(const logging::LoggerPtr& logger) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_interrupt_wr = fds[1];
    try {
      std::thread([rd = fds[0], logger] {
        int32_t count = 0;
        for (;;) {
          char byte;
          ssize_t n = read(rd, &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          ++count;
          logger->Debug("plugin received interrupt signal, ignoring", {"count", count});
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without the counter the signal is still caught, just not logged.
    }
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

// gRPC's own diagnostics would go to standard error as plain text, which the
// host shows only at its debug level. They are routed through the logger
// instead, so that they reach the host as JSON entries with their level,
// like the plugin's own entries.
std::atomic<logging::Logger*> grpc_log_target{nullptr};

void ForwardGrpcLog(gpr_log_func_args* args) {
  logging::Logger* target = grpc_log_target.load();
  if (target == nullptr || args == nullptr || args->message == nullptr) return;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      target->Debug(args->message);
      break;
    case GPR_LOG_SEVERITY_INFO:
      target->Info(args->message);
      break;
    default:
      target->Error(args->message);
      break;
  }
}

void RouteGrpcLogThrough(const logging::LoggerPtr& logger) {
  // Kept for the life of the process: gRPC may log from any thread until exit.
  static logging::LoggerPtr held = logger->Named("grpc");
  grpc_log_target = held.get();
  gpr_set_log_function(ForwardGrpcLog);
}

// gRPC's default I/O engine on Linux lets any thread that waits on any
// completion queue take the one poller role. The threads of the long calls'
// completion pools would then take it from the synchronous server's
// threads, and each unary call would pay a hand-off between threads. The
// poll engine polls only the descriptors of each queue's own pollset, and
// the pools' queues have none. Chosen unless the operator chose an engine;
// gRPC reads the variable once, when it starts, so it goes again and the
// processes the plugin starts never see it.
void SelectPollEngine() {
  if (getenv("GRPC_POLL_STRATEGY") != nullptr) return;
  setenv("GRPC_POLL_STRATEGY", "poll", 1);
  grpc_init();  // initialised for the life of the process
  unsetenv("GRPC_POLL_STRATEGY");
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Ends the process unless the serve configuration names a cookie and the
// host's environment carries it: without it this binary was not started by
// a host.
void RequireHostCookie(const HandshakeConfig& handshake) {
  if (handshake.MagicCookieKey.empty() || handshake.MagicCookieValue.empty()) {
    Die(kMisconfiguredText, 1);
  }
  const char* cookie = getenv(handshake.MagicCookieKey.c_str());
  if (cookie == nullptr || handshake.MagicCookieValue != cookie) Die(kNotAPluginText, 1);
}

Negotiated NegotiateWithHost(ServeConfig& config) {
  const char* host_versions = getenv("PLUGIN_PROTOCOL_VERSIONS");
  return protocolVersion(config, host_versions ? host_versions : "",
                         [](std::string_view text) { WriteAll(STDERR_FILENO, text); });
}

// The logger of the serving layer (the configured one, else JSON entries
// at every level on standard error), with gRPC's diagnostics routed
// through it and gRPC started on the poll engine.
logging::LoggerPtr PrepareLogging(const ServeConfig& config) {
  // The plain-text log keeps its own handle of the current standard error.
  int plain_log = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (plain_log >= 0) SetPlainLogFd(plain_log);

  logging::LoggerPtr logger = config.Logger;
  if (!logger) {
    logging::LoggerOptions options;
    options.level = logging::Level::Trace;
    options.JSONFormat = true;
    logger = logging::New(options);
  }
  RouteGrpcLogThrough(logger);
  SelectPollEngine();
  return logger;
}

// The read ends of the pipes that stand for the plugin's standard streams
// in the gRPC server. Nothing reads them, so their write ends never block;
// both ends stay open for the life of the process.
struct StreamPipes {
  int stdout_read = -1;
  int stderr_read = -1;
};

// Ends the process when a pipe cannot be made.
StreamPipes OpenStreamPipes() {
  int stdout_pipe[2];
  int stderr_pipe[2];
  if (pipe2(stdout_pipe, O_CLOEXEC) != 0) {
    Die("Error preparing plugin: pipe2: " + LowerFirst(strerror(errno)) + "\n", 1);
  }
  if (pipe2(stderr_pipe, O_CLOEXEC) != 0) {
    Die("Error preparing plugin: pipe2: " + LowerFirst(strerror(errno)) + "\n", 1);
  }
  for (int fd : {stdout_pipe[1], stderr_pipe[1]})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return StreamPipes{stdout_pipe[0], stderr_pipe[0]};
}

// The transport security of the server and the certificate the handshake
// line announces (base64 DER, automatic mutual TLS only).
struct ServerTLS {
  TLSContextPtr context;  // null: plain HTTP/2
  std::string announced_cert;
};

// The TLS of the configuration's provider, when it has one. False (logged)
// when the provider or its configuration fails.
bool LoadProvidedTLS(const ServeConfig& config, const logging::LoggerPtr& logger, ServerTLS* tls) {
  if (!config.TLSProvider) return true;
  auto provided = config.TLSProvider();
  if (!provided.ok()) {
    logger->Error("plugin tls init", {"error", provided.error()});
    return false;
  }
  if (!*provided) return true;
  auto loaded = TLSContext::New(**provided);
  if (!loaded.ok()) {
    logger->Error("plugin tls init", {"error", loaded.error()});
    return false;
  }
  tls->context = *loaded;
  return true;
}

// Automatic mutual TLS, when no TLS was provided and the host sent its
// client certificate: a fresh server certificate that the handshake line
// announces, and only the host's certificate accepted. Closes the listener
// and ends the process when the certificate cannot be made or loaded.
void SetUpAutoMutualTLS(const logging::LoggerPtr& logger, Listener& listener, ServerTLS* tls) {
  const char* client_cert = getenv("PLUGIN_CLIENT_CERT");
  if (tls->context || client_cert == nullptr || client_cert[0] == '\0') return;
  logger->Info("configuring server automatic mTLS");
  if (ParseCertPool(client_cert).empty()) {
    logger->Error("client cert provided but failed to parse", {"cert", std::string(client_cert)});
  }
  auto generated = generateCert();
  if (!generated.ok()) {
    logger->Error("failed to generate client certificate", {"error", generated.error()});
    listener.Close();
    _exit(1);
  }
  auto loaded = TLSContext::New(TLSConfig{generated->CertPEM, generated->KeyPEM, client_cert});
  if (!loaded.ok()) {
    logger->Error("failed to parse client certificate", {"error", loaded.error()});
    listener.Close();
    _exit(1);
  }
  tls->context = *loaded;
  tls->announced_cert = RawStdBase64(tls->context->CertDER());
}

// True for the gRPC protocol. The legacy one is an init failure (logged),
// with the entries' own refusal when one gives it, since this layer has no
// legacy transport; any other protocol ends the process.
bool RequireGRPC(const Negotiated& negotiated, const logging::LoggerPtr& logger) {
  if (negotiated.Protocol == "netrpc") {
    common::Error err;
    for (const auto& [name, entry] : negotiated.Plugins) {
      if (entry && (err = entry->Server(nullptr))) break;
    }
    if (!err) err = common::Error::Msg("net/rpc plugin protocol not supported");
    logger->Error("protocol init", {"error", err});
    return false;
  }
  if (negotiated.Protocol != "grpc") Die("unknown server protocol: " + negotiated.Protocol, 1);
  return true;
}

// Fills in and initialises server; false (logged) when Init fails.
bool InitServer(const ServeConfig& config, const Negotiated& negotiated, const ServerTLS& tls,
                const StreamPipes& pipes, const logging::LoggerPtr& logger, GRPCServer* server) {
  server->Plugins = negotiated.Plugins;
  server->Server = config.GRPCServer;
  server->TLS = tls.context;
  server->Stdout = pipes.stdout_read;
  server->Stderr = pipes.stderr_read;
  server->logger = logger;
  if (auto err = server->Init()) {
    logger->Error("protocol init", {"error", err});
    return false;
  }
  return true;
}

// Writes the handshake line: core protocol version, negotiated version,
// network, address, protocol and announced certificate, separated by "|".
//
// Descriptors 1 and 2 stay as the host gave them. Nothing more is written
// to standard output after this line; standard error carries the logger's
// entries, the legacy plain-text lines and whatever a library writes there
// directly, which the host shows as plain lines. The pipes' write ends stay
// unused.
void WriteHandshakeLine(const Negotiated& negotiated, const Listener& listener,
                        const ServerTLS& tls) {
  const std::string line = common::StringPrintf(
      "%d|%d|%s|%s|%s|%s\n", kCoreProtocolVersion, negotiated.Version, listener.Network().c_str(),
      listener.Address().c_str(), negotiated.Protocol.c_str(), tls.announced_cert.c_str());
  fflush(stdout);
  WriteAll(STDOUT_FILENO, line);
  fsync(STDOUT_FILENO);
}

// Serves on a thread of its own and returns once the server has stopped
// (the controller's Shutdown, for one) and that thread has ended.
void ServeUntilDone(GRPCServer& server, const ListenerPtr& listener,
                    const logging::LoggerPtr& logger) {
  std::thread serving;
  try {
    serving = std::thread([&server, &listener] { server.Serve(listener); });
  } catch (const std::system_error& e) {
    logger->Error("grpc server", {"error", common::Errorf("%s", e.what())});
    return;
  }
  server.DoneCh()->Wait();
  serving.join();
}

}  // namespace

std::unique_ptr<grpc::ServerBuilder> DefaultGRPCServer() {
  return std::make_unique<grpc::ServerBuilder>();
}

Negotiated protocolVersion(ServeConfig& config, std::string_view hostVersions,
                           const std::function<void(std::string_view)>& report) {
  Negotiated out;
  out.Version = static_cast<int>(config.Handshake.ProtocolVersion);
  out.Protocol = "netrpc";
  out.Plugins = config.Plugins;

  std::vector<int64_t> accepted;
  if (!hostVersions.empty()) {
    std::string_view rest = hostVersions;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      int64_t version = 0;
      if (ParseVersion(piece, &version)) {
        accepted.push_back(version);
      } else if (report) {
        report("server sent invalid plugin version " + common::Quote(piece));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::sort(accepted.rbegin(), accepted.rend());
  }

  if (!config.Plugins.empty()) {
    config.VersionedPlugins[static_cast<int>(config.Handshake.ProtocolVersion)] = config.Plugins;
  }

  for (auto it = config.VersionedPlugins.rbegin(); it != config.VersionedPlugins.rend(); ++it) {
    out.Version = it->first;
    out.Plugins = it->second;
    if (config.GRPCServer && !it->second.empty()) {
      const auto& first = it->second.begin()->second;
      out.Protocol = first && first->IsGRPCPlugin() ? "grpc" : "netrpc";
    }
    if (std::find(accepted.begin(), accepted.end(), it->first) != accepted.end()) return out;
  }
  return out;
}

void Serve(ServeConfig config) {
  RequireHostCookie(config.Handshake);
  const Negotiated negotiated = NegotiateWithHost(config);
  const logging::LoggerPtr logger = PrepareLogging(config);
  const StreamPipes pipes = OpenStreamPipes();

  auto made = serverListener();
  if (!made.ok()) {
    logger->Error("plugin init error", {"error", made.error()});
    return;
  }
  const ListenerPtr listener = *made;
  ListenerCloser closer(listener);

  ServerTLS tls;
  if (!LoadProvidedTLS(config, logger, &tls)) return;
  SetUpAutoMutualTLS(logger, *listener, &tls);
  if (!RequireGRPC(negotiated, logger)) return;

  GRPCServer server;
  if (!InitServer(config, negotiated, tls, pipes, logger, &server)) return;
  logger->Debug("plugin address", {"network", listener->Network(), "address", listener->Address()});
  // Caught before the host learns the address, so that an early interrupt
  // cannot end the process.
  StartInterruptCounter(logger);
  WriteHandshakeLine(negotiated, *listener, tls);
  ServeUntilDone(server, listener, logger);
}

}  // namespace plugin
