// A plugin process for the plugin-serving tests: plugin::Serve with the
// shared handshake and one gRPC-capable entry ("probe"). PROBE_MODE selects
// a variant: "no-cookie-key" leaves the cookie key of the configuration
// empty; "failing-entry" has an entry whose registration fails with "boom";
// "legacy-entry" has an entry of the legacy transport only; "few-fds"
// leaves room for just two more descriptors, so that the standard-stream
// pipes cannot be made; "tls-provider-fails" has a TLS provider that fails
// with "no keys"; "tls-provider" has one that gives a fresh key pair and
// trusts the PEM in PROBE_CLIENT_CA; "list-fds" is no plugin at all but the
// child that the probe entry's ChildFds starts.
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "build_config/build_config.h"
#include "logging/logger.h"
#include "plugin/mtls.h"
#include "plugin/server.h"
#include "tests/plugin/probe_service.h"

int main() {
  const char* mode_env = getenv("PROBE_MODE");
  const std::string mode = mode_env ? mode_env : "";
  if (mode == "list-fds") return plugintest::ListChildFds();

  logging::LoggerOptions options;
  options.level = logging::Level::Trace;
  options.JSONFormat = true;
  logging::LoggerPtr logger = logging::New(options);

  plugin::ServeConfig config;
  config.Handshake.ProtocolVersion = 2;
  config.Handshake.MagicCookieKey = mode == "no-cookie-key" ? "" : "TARVO_PLUGIN_MAGIC_COOKIE";
  config.Handshake.MagicCookieValue = TARVO_MAGIC_COOKIE_VALUE;
  if (mode == "failing-entry") {
    config.Plugins["probe"] = std::make_shared<plugintest::FailingEntry>("boom");
  } else if (mode == "legacy-entry") {
    config.Plugins["probe"] = std::make_shared<plugintest::LegacyEntry>();
  } else {
    config.Plugins["probe"] = std::make_shared<plugintest::ProbeEntry>(logger);
  }
  config.GRPCServer = plugin::DefaultGRPCServer;
  config.Logger = logger;
  if (mode == "tls-provider-fails") {
    config.TLSProvider = []() -> common::Result<std::shared_ptr<plugin::TLSConfig>> {
      return common::Error::Msg("no keys");
    };
  } else if (mode == "tls-provider") {
    config.TLSProvider = []() -> common::Result<std::shared_ptr<plugin::TLSConfig>> {
      auto made = plugin::generateCert();
      if (!made.ok()) return made.error();
      const char* pool = getenv("PROBE_CLIENT_CA");
      return std::make_shared<plugin::TLSConfig>(
          plugin::TLSConfig{made->CertPEM, made->KeyPEM, pool ? pool : ""});
    };
  }
  if (mode == "few-fds") {
    // Open now: 0, 1, 2 and the logger's own duplicate (3). The plain-text
    // log's duplicate takes 4; a pipe pair no longer fits.
    rlimit limit{6, 6};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  }
  plugin::Serve(config);
  return 0;
}
