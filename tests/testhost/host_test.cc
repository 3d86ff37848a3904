// The host's checks of a plugin's start-up, with stand-in plugins (shell
// scripts) for the answers the real plugin never gives.
#include "testhost/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "build_config/build_config.h"
#include "testhost/task.h"

namespace testhost {
namespace {

namespace fs = std::filesystem;

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / NewUniqueId("tarvo-host-test");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An executable script standing in for a plugin.
  std::string Script(const std::string& body) {
    std::string path = (dir_ / NewUniqueId("plugin")).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  LaunchOptions Options(const std::string& plugin) {
    LaunchOptions o = DefaultLaunchOptions(plugin);
    o.handshake_timeout = std::chrono::seconds(60);
    return o;
  }

  fs::path dir_;
};

TEST_F(PluginHostTest, RefusedHandshakes) {
  struct Case {
    const char* name;
    std::string body;
    bool mtls;
    const char* error_part;
  } cases[] = {
      {"exits at once", "echo 'not meant to be executed directly' >&2; exit 1", false,
       "before the handshake"},
      {"another application version", "echo '1|3|unix|/tmp/x|grpc|'; exec sleep 600", false,
       "incompatible API version with plugin: plugin version 3"},
      {"legacy transport", "echo '1|2|unix|/tmp/x|netrpc|'; exec sleep 600", false,
       "unsupported plugin protocol \"netrpc\""},
      {"tcp listener", "echo '1|2|tcp|127.0.0.1:4000|grpc|'; exec sleep 600", false,
       "unsupported listener network \"tcp\""},
      {"malformed line", "echo 'hello'; exec sleep 600", false, "unrecognized handshake line"},
      {"no certificate despite mTLS", "echo '1|2|unix|/tmp/x|grpc|'; exec sleep 600", true,
       "mutual TLS requested but the plugin sent no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = Options(Script(c.body));
    o.mtls = c.mtls;
    common::Result<std::unique_ptr<PluginHost>> h = PluginHost::Launch(o);
    ASSERT_FALSE(h.ok());
    EXPECT_NE(h.error().message().find(c.error_part), std::string::npos) << h.error().message();
  }
}

TEST_F(PluginHostTest, EarlyExitReportsThePluginsStderr) {
  common::Result<std::unique_ptr<PluginHost>> h =
      PluginHost::Launch(Options(Script("echo 'bad cookie text' >&2; exit 1")));
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("exit status 1"), std::string::npos) << h.error().message();
  EXPECT_NE(h.error().message().find("bad cookie text"), std::string::npos) << h.error().message();
}

TEST_F(PluginHostTest, HandshakeEnvironment) {
  // What the host itself inherited must not reach the plugin as its own
  // handshake settings.
  setenv(kCookieKey, "inherited-cookie", 1);
  setenv(kClientCertKey, "inherited-cert", 1);
  std::string script = Script(
      "echo \"cookie=$TARVO_PLUGIN_MAGIC_COOKIE\" >&2\n"
      "echo \"versions=${PLUGIN_PROTOCOL_VERSIONS-unset}\" >&2\n"
      "echo \"cert=$(printf '%s' \"$PLUGIN_CLIENT_CERT\" | head -n 1)\" >&2\n"
      "echo \"extra=$EXTRA\" >&2\n"
      "echo '1|2|unix|/nonexistent/socket|grpc|'\n"
      "exec sleep 600");
  struct Case {
    const char* name;
    bool caller_cert;
    std::optional<std::string> cookie;
    std::optional<std::string> versions;
    std::string want_cookie, want_versions, want_cert;
  } cases[] = {
      {"defaults", false, TARVO_MAGIC_COOKIE_VALUE, "2", TARVO_MAGIC_COOKIE_VALUE, "2", ""},
      {"certificate from the caller", true, TARVO_MAGIC_COOKIE_VALUE, "2", TARVO_MAGIC_COOKIE_VALUE,
       "2", "-----BEGIN CERTIFICATE-----"},
      {"nothing set", false, std::nullopt, std::nullopt, "", "unset", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = Options(script);
    o.cookie = c.cookie;
    o.protocol_versions = c.versions;
    o.env["EXTRA"] = "x";
    if (c.caller_cert) {
      common::Result<ClientCertificate> cert = GenerateClientCertificate();
      ASSERT_TRUE(cert.ok());
      o.env[kClientCertKey] = cert->cert_pem;
    }
    common::Result<std::unique_ptr<PluginHost>> h = PluginHost::Launch(o);
    ASSERT_TRUE(h.ok()) << h.error().message();
    Process& p = (*h)->process();
    ASSERT_TRUE(p.WaitForStderrLine([](const LogLine& l) { return l.raw.rfind("extra=", 0) == 0; },
                                    std::chrono::seconds(60)));
    std::string err = p.StderrText();
    EXPECT_NE(err.find("cookie=" + c.want_cookie + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("versions=" + c.want_versions + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("cert=" + c.want_cert + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("extra=x\n"), std::string::npos) << err;
  }
  unsetenv(kCookieKey);
  unsetenv(kClientCertKey);
}

TEST_F(PluginHostTest, MutualTlsSendsTheHostsCertificate) {
  // A stand-in that answers with a certificate: the host passes its own
  // client certificate in the environment and keeps it for dialing.
  common::Result<ClientCertificate> server = GenerateClientCertificate();
  ASSERT_TRUE(server.ok());
  std::string script = Script(
      "printf '%s' \"$PLUGIN_CLIENT_CERT\" > \"$CERT_OUT\"\n"
      "echo '1|2|unix|/nonexistent/socket|grpc|Zm9vYmE'\n"
      "exec sleep 600");
  LaunchOptions o = Options(script);
  o.mtls = true;
  std::string cert_out = (dir_ / "cert.pem").string();
  o.env["CERT_OUT"] = cert_out;
  // The certificate field is not a certificate: dialing must refuse it.
  common::Result<std::unique_ptr<PluginHost>> h = PluginHost::Launch(o);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("server certificate"), std::string::npos)
      << h.error().message();
  std::ifstream in(cert_out);
  std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sent.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << sent;
}

}  // namespace
}  // namespace testhost
