// The host's side of one plugin process, from launch to exit.
//
// PluginHost::Launch starts the plugin with the handshake environment (the
// cookie, the protocol versions the host accepts and, for mutual TLS, a
// client certificate it makes), reads and checks the handshake line within
// a time limit, and dials the announced socket. The caller then talks to
// the plugin through client(); Configure applies the plugin's published
// schema to a user configuration before SetConfig; Shutdown asks the
// controller to stop the plugin and waits for the exit.
//
// The plugin is killed when the thread that launched it ends and when the
// PluginHost is destroyed while it still runs. Methods other than
// Configure/Shutdown may be used from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "testhost/certs.h"
#include "testhost/client.h"
#include "testhost/handshake.h"
#include "testhost/log_line.h"
#include "testhost/msgpack_writer.h"
#include "testhost/process.h"

namespace testhost {

inline constexpr char kCookieKey[] = "TARVO_PLUGIN_MAGIC_COOKIE";
inline constexpr char kProtocolVersionsKey[] = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr char kClientCertKey[] = "PLUGIN_CLIENT_CERT";
// The plugin API version this host asks for in SetConfig.
inline constexpr char kPluginApiVersion[] = "v0.1.0";

struct LaunchOptions {
  std::string plugin;  // path of the plugin executable
  // Start from the host's own environment (minus the handshake variables)
  // or from an empty one.
  bool inherit_environment = true;
  // Extra variables (e.g. TMPDIR); they override everything else.
  Environment env;
  // The cookie sent; nullopt leaves the variable out.
  std::optional<std::string> cookie;  // defaults to the build's cookie
  // PLUGIN_PROTOCOL_VERSIONS as sent; nullopt leaves it out.
  std::optional<std::string> protocol_versions = "2";
  // Application protocol versions the host accepts in the handshake; empty
  // accepts any.
  std::vector<int> accepted_versions = {2};
  // Make a client certificate and ask for automatic mutual TLS.
  bool mtls = false;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(60);
  Deadlines deadlines;
  // Called on the relay thread for every line the plugin writes to stderr.
  std::function<void(const LogLine&)> on_stderr_line;
  // Capacity of the plugin's stderr pipe (SpawnOptions); 0: the default.
  int stderr_pipe_bytes = 0;
};

// LaunchOptions with the build's cookie filled in.
LaunchOptions DefaultLaunchOptions(const std::string& plugin);

// The environment Launch would give the plugin (the certificate variable
// is added by Launch itself).
Environment PluginEnvironment(const LaunchOptions& options);

class PluginHost {
 public:
  static common::Result<std::unique_ptr<PluginHost>> Launch(const LaunchOptions& options);
  ~PluginHost();

  Process& process() { return *process_; }
  const Handshake& handshake() const { return handshake_; }
  const std::string& handshake_line() const { return handshake_line_; }
  // The certificate the host presented (mTLS only).
  const std::optional<ClientCertificate>& client_cert() const { return client_cert_; }
  PluginClient& client() { return *client_; }

  // Health of "plugin" must be SERVING.
  common::Error CheckHealth();
  // Opens the broker stream (once) and keeps it until Shutdown.
  common::Error OpenBroker();
  BrokerStream* broker() { return broker_.get(); }

  // ConfigSchema, schema defaults applied to user_config, SetConfig.
  // applied (optional) receives what was sent.
  common::Error Configure(const nlohmann::json& user_config, ConfigMap* applied = nullptr);

  // Controller Shutdown (a transport error is expected and ignored, since
  // the plugin closes the connection carrying the call), then waits for
  // the process to end.
  common::Result<ExitStatus> Shutdown(
      std::chrono::nanoseconds exit_timeout = std::chrono::seconds(60));
  // Whether the announced socket file no longer exists.
  bool SocketGone() const;

 private:
  PluginHost() = default;

  std::unique_ptr<Process> process_;
  std::string handshake_line_;
  Handshake handshake_;
  std::optional<ClientCertificate> client_cert_;
  std::unique_ptr<PluginClient> client_;
  std::unique_ptr<BrokerStream> broker_;
};

}  // namespace testhost
