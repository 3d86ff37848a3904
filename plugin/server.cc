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

// Counts interrupts and logs each; they never end the process. The signal
// is not blocked anywhere: a blocked mask would be inherited by every child
// process (the containers among them).
// gRPC's own diagnostics would go to standard error as plain text, which the
// host shows only at its debug level. Route them through the logger so that
// every line the plugin writes there is a JSON entry.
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

void StartInterruptCounter(const logging::LoggerPtr& logger) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_interrupt_wr = fds[1];
    try {
      std::thread([rd = fds[0], logger] {
        std::atomic<int32_t> count{0};
        for (;;) {
          char byte;
          ssize_t n = read(rd, &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          const int32_t now = count.fetch_add(1) + 1;
          logger->Debug("plugin received interrupt signal, ignoring", {"count", now});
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

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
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
  const HandshakeConfig& handshake = config.Handshake;
  if (handshake.MagicCookieKey.empty() || handshake.MagicCookieValue.empty()) {
    Die(kMisconfiguredText, 1);
  }
  const char* cookie = getenv(handshake.MagicCookieKey.c_str());
  if (cookie == nullptr || handshake.MagicCookieValue != cookie) Die(kNotAPluginText, 1);

  const char* host_versions = getenv("PLUGIN_PROTOCOL_VERSIONS");
  Negotiated negotiated =
      protocolVersion(config, host_versions ? host_versions : "",
                      [](std::string_view text) { WriteAll(STDERR_FILENO, text); });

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

  // Pipes for the standard streams. Nothing reads them, so their write ends
  // never block; they stay open for the life of the process.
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

  auto made = serverListener();
  if (!made.ok()) {
    logger->Error("plugin init error", {"error", made.error()});
    return;
  }
  ListenerPtr listener = *made;
  ListenerCloser closer(listener);

  TLSContextPtr tls;
  if (config.TLSProvider) {
    auto provided = config.TLSProvider();
    if (!provided.ok()) {
      logger->Error("plugin tls init", {"error", provided.error()});
      return;
    }
    if (*provided) {
      auto loaded = TLSContext::New(**provided);
      if (!loaded.ok()) {
        logger->Error("plugin tls init", {"error", loaded.error()});
        return;
      }
      tls = *loaded;
    }
  }

  std::string server_cert;
  const char* client_cert = getenv("PLUGIN_CLIENT_CERT");
  if (!tls && client_cert != nullptr && client_cert[0] != '\0') {
    logger->Info("configuring server automatic mTLS");
    if (ParseCertPool(client_cert).empty()) {
      logger->Error("client cert provided but failed to parse", {"cert", std::string(client_cert)});
    }
    auto generated = generateCert();
    if (!generated.ok()) {
      logger->Error("failed to generate client certificate", {"error", generated.error()});
      listener->Close();
      _exit(1);
    }
    auto loaded = TLSContext::New(TLSConfig{generated->CertPEM, generated->KeyPEM, client_cert});
    if (!loaded.ok()) {
      logger->Error("failed to parse client certificate", {"error", loaded.error()});
      listener->Close();
      _exit(1);
    }
    tls = *loaded;
    server_cert = RawStdBase64(tls->CertDER());
  }

  if (negotiated.Protocol == "netrpc") {
    // This layer has no legacy transport: the entries' own refusal (or a
    // plain one) is the init failure.
    common::Error err;
    for (const auto& [name, entry] : negotiated.Plugins) {
      if (entry && (err = entry->Server(nullptr))) break;
    }
    if (!err) err = common::Error::Msg("net/rpc plugin protocol not supported");
    logger->Error("protocol init", {"error", err});
    return;
  }
  if (negotiated.Protocol != "grpc") Die("unknown server protocol: " + negotiated.Protocol, 1);

  GRPCServer server;
  server.Plugins = negotiated.Plugins;
  server.Server = config.GRPCServer;
  server.TLS = tls;
  server.Stdout = stdout_pipe[0];
  server.Stderr = stderr_pipe[0];
  server.logger = logger;
  if (auto err = server.Init()) {
    logger->Error("protocol init", {"error", err});
    return;
  }

  logger->Debug("plugin address", {"network", listener->Network(), "address", listener->Address()});

  // Caught before the host learns the address, so that an early interrupt
  // cannot end the process.
  StartInterruptCounter(logger);

  const std::string line = common::StringPrintf(
      "%d|%d|%s|%s|%s|%s\n", kCoreProtocolVersion, negotiated.Version, listener->Network().c_str(),
      listener->Address().c_str(), negotiated.Protocol.c_str(), server_cert.c_str());
  fflush(stdout);
  WriteAll(STDOUT_FILENO, line);
  fsync(STDOUT_FILENO);

  // The C streams stdout and stderr stay on descriptors 1 and 2, which are
  // left alone in any case. This process writes nothing more through them;
  // what the libraries write to stderr (gRPC's own log lines, for one)
  // keeps reaching the host, which shows such plain lines as they are. The
  // pipes' write ends stay unused.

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

}  // namespace plugin
