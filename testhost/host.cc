/*
 * Takes a plugin from process start to a connected client, then drives it through configuration
 * and shutdown. Launch builds the environment, spawns the process, waits for its first output
 * line, parses that and dials the address it names; a PluginHost is handed out only when all of
 * this succeeded. The other methods therefore use client_ and process_ without null checks. RPC
 * failures are turned into common::Error values prefixed with the step that failed.
 */
#include "testhost/host.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "build_config/build_config.h"
#include "testhost/schema.h"

namespace testhost {

LaunchOptions DefaultLaunchOptions(const std::string& plugin) {
  LaunchOptions o;
  o.plugin = plugin;
  o.cookie = TARVO_MAGIC_COOKIE_VALUE;
  return o;
}

// The layers are applied in rising priority: inherited variables, the handshake settings from
// options, then options.env. An entry in options.env can thus replace even the cookie.
Environment PluginEnvironment(const LaunchOptions& options) {
  Environment env;
  if (options.inherit_environment) env = CurrentEnvironment();
  // What the host inherited must not pose as its own handshake settings.
  for (const char* key : {kCookieKey, kProtocolVersionsKey, kClientCertKey}) env.erase(key);
  if (options.cookie) env[kCookieKey] = *options.cookie;
  if (options.protocol_versions) env[kProtocolVersionsKey] = *options.protocol_versions;
  for (const auto& [k, v] : options.env) env[k] = v;
  return env;
}

common::Result<std::unique_ptr<PluginHost>> PluginHost::Launch(const LaunchOptions& options) {
  // The process is owned by host from the moment it is spawned, so each early return below also
  // lets go of the plugin.
  std::unique_ptr<PluginHost> host(new PluginHost());
  SpawnOptions spawn;
  spawn.program = options.plugin;
  spawn.env = PluginEnvironment(options);
  spawn.on_stderr_line = options.on_stderr_line;
  spawn.stderr_pipe_bytes = options.stderr_pipe_bytes;
  if (options.mtls) {
    common::Result<ClientCertificate> cert = GenerateClientCertificate();
    if (!cert.ok()) return common::Wrap("making the host's client certificate", cert.error());
    host->client_cert_ = *cert;
    // Written after PluginEnvironment has run, so the generated certificate wins over an entry of
    // the same name in options.env.
    spawn.env[kClientCertKey] = cert->cert_pem;
  }

  common::Result<std::unique_ptr<Process>> proc = Process::Spawn(std::move(spawn));
  if (!proc.ok()) return proc.error();
  host->process_ = std::move(*proc);

  // Nothing can be dialled before this line arrives, since it carries the address and the plugin's
  // certificate.
  common::Result<std::string> line = host->process_->FirstStdoutLine(options.handshake_timeout);
  if (!line.ok()) {
    // The plugin's last words may still be in the pipe.
    host->process_->WaitOutputClosed(std::chrono::seconds(5));
    std::string stderr_text = host->process_->StderrText();
    common::Error err = line.error();
    if (!stderr_text.empty()) {
      // At most 4096 bytes of stderr are quoted, which keeps the message bounded when a plugin
      // logs a lot before failing.
      err = common::Errorf("%s; plugin stderr: %s", err.message().c_str(),
                           common::Quote(stderr_text.substr(0, 4096)).c_str());
    }
    return err;
  }
  host->handshake_line_ = *line;
  common::Result<Handshake> hs = ParseHandshake(*line);
  if (!hs.ok()) return hs.error();
  host->handshake_ = *hs;

  // With the default list {2}, a plugin announcing version 1 is refused here; an empty list skips
  // the check.
  if (!options.accepted_versions.empty() &&
      std::find(options.accepted_versions.begin(), options.accepted_versions.end(),
                hs->app_version) == options.accepted_versions.end()) {
    return common::Errorf("incompatible API version with plugin: plugin version %d",
                          hs->app_version);
  }
  // ParseHandshake also lets "netrpc" through, but the client built below talks over a gRPC
  // channel.
  if (hs->protocol != "grpc") {
    return common::Errorf("unsupported plugin protocol %s", common::Quote(hs->protocol).c_str());
  }
  if (options.mtls && !hs->tls()) {
    return common::Error::Msg("mutual TLS requested but the plugin sent no certificate");
  }

  // The pointer refers to the copy kept in host, or is null when no client certificate was made.
  common::Result<std::shared_ptr<grpc::Channel>> channel =
      DialPlugin(host->handshake_, host->client_cert_ ? &*host->client_cert_ : nullptr);
  if (!channel.ok()) return channel.error();
  host->client_ = std::make_unique<PluginClient>(*channel, options.deadlines);
  return host;
}

// The broker stream is closed and the client released while process_ still exists. Members are
// destroyed in reverse order of declaration, so process_ goes after both.
PluginHost::~PluginHost() {
  if (broker_) (void)broker_->Close();
  client_.reset();
  // process_ kills the plugin if it still runs.
}

common::Error PluginHost::CheckHealth() {
  RpcResult<healthpb::HealthCheckResponse> r = client_->HealthCheck("plugin");
  if (!r.ok()) return common::Wrap("health check", StatusError(r.status));
  // A call that succeeds is not enough: the plugin may answer with a status such as NOT_SERVING,
  // which is reported by name.
  if (r.reply.status() != healthpb::HealthCheckResponse::SERVING) {
    return common::Errorf(
        "health check: plugin is %s",
        healthpb::HealthCheckResponse::ServingStatus_Name(r.reply.status()).c_str());
  }
  return common::Error();
}

// A second call succeeds without opening another stream, so a pointer obtained from broker() stays
// valid.
common::Error PluginHost::OpenBroker() {
  if (broker_) return common::Error();
  broker_ = client_->OpenBroker();
  return common::Error();
}

common::Error PluginHost::Configure(const nlohmann::json& user_config, ConfigMap* applied) {
  RpcResult<basepb::ConfigSchemaResponse> schema = client_->ConfigSchema();
  if (!schema.ok()) return common::Wrap("ConfigSchema", StatusError(schema.status));
  common::Result<ConfigMap> config = ApplySchema(schema.reply.spec(), user_config);
  if (!config.ok()) return common::Wrap("plugin configuration", config.error());
  // Filled in before the SetConfig call, so the caller can see the configuration even when the
  // plugin rejects it.
  if (applied != nullptr) *applied = *config;
  RpcResult<basepb::SetConfigResponse> set =
      client_->SetConfig(EncodeConfig(*config), kPluginApiVersion);
  if (!set.ok()) return common::Wrap("SetConfig", StatusError(set.status));
  return common::Error();
}

// A status such as UNAVAILABLE falls through to the wait, and the process exit then decides the
// result. The three codes tested below return at once, without waiting out exit_timeout.
common::Result<ExitStatus> PluginHost::Shutdown(std::chrono::nanoseconds exit_timeout) {
  RpcResult<brokerpb::Empty> r = client_->ControllerShutdown();
  // The plugin stops its server while answering, so the reply often never
  // arrives; only an answer that the call itself is wrong counts.
  if (!r.ok() && (r.code() == grpc::StatusCode::UNIMPLEMENTED ||
                  r.code() == grpc::StatusCode::UNAUTHENTICATED ||
                  r.code() == grpc::StatusCode::PERMISSION_DENIED)) {
    return common::Wrap("controller shutdown", StatusError(r.status));
  }
  std::optional<ExitStatus> st = process_->Wait(exit_timeout);
  if (!st) return common::Error::Msg("plugin did not exit after shutdown");
  if (broker_) (void)broker_->Close();
  return *st;
}

// Uses lstat, so a dangling symbolic link at the address still counts as present. Other failures,
// such as a directory that may not be searched, give false because they do not show that the file
// is gone.
bool PluginHost::SocketGone() const {
  struct stat st;
  return lstat(handshake_.address.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace testhost
