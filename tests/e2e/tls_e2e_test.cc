// Automatic mutual TLS: the plugin's certificate in the handshake line and
// who may connect.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <ctime>

#include "e2e/plugin_fixture.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

// Launches the plugin with mutual TLS on, then checks the certificate it announces in its
// handshake line and which clients can use its unix socket. MutualTlsTest starts a host in SetUp
// for each test; the tests take the socket address and server certificate from the handshake and
// dial the socket themselves with other credentials, or through RawTlsHandshake with one fixed
// protocol version. The two later fixtures launch their own plugins: one gets an unparsable client
// certificate, the other is stopped over and over to see that the reply arrives.
class MutualTlsTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    LaunchOptions o = Options();
    o.mtls = true;
    // Read before the launch, while handshake_at_ is read after it, so the two times bracket the
    // moment the plugin made its certificate.
    launched_at_ = time(nullptr);
    host_ = Launch(o);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use host_
    // without a null check.
    ASSERT_NE(host_, nullptr);
    handshake_at_ = time(nullptr);
  }

  PluginHost* host_ = nullptr;
  time_t launched_at_ = 0;
  time_t handshake_at_ = 0;
};

// Connects to a unix socket and runs a TLS handshake limited to one
// protocol version, presenting the given client certificate. Returns
// whether the handshake completed.
bool RawTlsHandshake(const std::string& path, int version, const ClientCertificate& cert) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Level 0 lets this client offer old protocol versions at all, so that a
  // refusal is the server's.
  SSL_CTX_set_security_level(ctx, 0);
  // Equal minimum and maximum pin the version, so the handshake cannot settle on another one.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // The BIO reads straight from the string's memory without copying it, so cert must outlive both
  // BIOs.
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  // ALPN wire format: a length byte, here 2, before each protocol name. gRPC runs over HTTP/2,
  // whose name is "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // Up to TLS 1.2 the client finishes last-but-one and waits for the server's Finished message, so
  // 1 here also means the server accepted the client certificate. Under TLS 1.3 the client could
  // finish before that verdict.
  bool ok = SSL_connect(ssl) == 1;
  // OpenSSL forbids SSL_shutdown after a fatal handshake error.
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  // A refused handshake leaves entries in the thread's OpenSSL error queue, which later calls on
  // this thread could mistake for their own.
  ERR_clear_error();
  close(fd);
  return ok;
}

TEST_F(MutualTlsTest, HandshakeCarriesTheServerCertificate) {
  const Handshake& h = host_->handshake();
  ASSERT_TRUE(h.tls());
  // The certificate field is base64 without padding.
  EXPECT_EQ(h.server_cert_base64.find('='), std::string::npos);
  EXPECT_EQ(host_->handshake_line(), common::StringPrintf("1|2|unix|%s|grpc|%s", h.address.c_str(),
                                                          h.server_cert_base64.c_str()));

  common::Result<CertificateInfo> info = InspectCertificate(h.server_cert_der);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->subject_common_name, "localhost");
  EXPECT_EQ(info->subject_organization, "Corvane");
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(info->key_type, "EC");
  EXPECT_EQ(info->key_curve, "secp521r1");
  EXPECT_TRUE(info->is_ca);
  EXPECT_TRUE(info->self_signed);
  for (uint32_t bit :
       {KU_DIGITAL_SIGNATURE, KU_KEY_ENCIPHERMENT, KU_KEY_AGREEMENT, KU_KEY_CERT_SIGN}) {
    EXPECT_TRUE(info->key_usage & bit) << bit;
  }
  EXPECT_FALSE(info->key_usage & KU_NON_REPUDIATION);
  EXPECT_FALSE(info->key_usage & KU_DATA_ENCIPHERMENT);
  EXPECT_FALSE(info->key_usage & KU_CRL_SIGN);
  EXPECT_EQ(info->extended_key_usage, (std::vector<std::string>{"clientAuth", "serverAuth"}));

  // Valid from 30 seconds before the plugin made it (whole seconds on the
  // wire) for 262980 hours.
  EXPECT_GE(info->not_before, launched_at_ - 31);
  EXPECT_LE(info->not_before, handshake_at_ - 29);
  // 262980 hours are 946728000 seconds; the 30 seconds of backdating make the whole span
  // 946728030.
  EXPECT_NEAR(static_cast<double>(info->not_after - info->not_before), 262980.0 * 3600 + 30, 1);

  EXPECT_TRUE(host_->process().WaitForStderrLine(
      [](const LogLine& l) {
        return l.message == "configuring server automatic mTLS" && l.level == "info";
      },
      std::chrono::seconds(60)));
}

TEST_F(MutualTlsTest, TheHostsCertificateGetsIn) {
  // CheckHealth returns an error object that is false when there is no error.
  EXPECT_FALSE(host_->CheckHealth());
  auto info = host_->client().PluginInfo();
  ASSERT_TRUE(info.ok()) << StatusText(info.status);
  EXPECT_EQ(info.reply.name(), "lxc");
  ASSERT_FALSE(host_->OpenBroker());
  common::Result<ExitStatus> exit = host_->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(exit->Success()) << exit->ToString();
  EXPECT_TRUE(host_->SocketGone());
}

TEST_F(MutualTlsTest, OtherClientsAreRefused) {
  const Handshake& h = host_->handshake();
  common::Result<std::string> server_pem = DerToPem(h.server_cert_der);
  ASSERT_TRUE(server_pem.ok());
  common::Result<ClientCertificate> stranger = GenerateClientCertificate();
  ASSERT_TRUE(stranger.ok());

  // Both TLS cases get the server's own certificate, so they differ only in the client's: none, or
  // a fresh one the plugin was never given.
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
  } cases[] = {
      {"plain HTTP/2", nullptr},
      {"TLS without a client certificate", TlsCredentials(*server_pem, nullptr)},
      {"TLS with an unknown client certificate", TlsCredentials(*server_pem, &*stranger)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginClient other(DialUnix(h.address, c.creds));
    EXPECT_FALSE(other.HealthCheck("plugin").ok());
  }
  // The refusals did not disturb the host's own connection.
  EXPECT_FALSE(host_->CheckHealth());
}

TEST_F(MutualTlsTest, OnlyTls12AndLater) {
  const std::string& path = host_->handshake().address;
  // The control case: the same certificate and socket succeed here, so the refusals below come
  // from the version alone.
  EXPECT_TRUE(RawTlsHandshake(path, TLS1_2_VERSION, *host_->client_cert()));
  EXPECT_FALSE(RawTlsHandshake(path, TLS1_1_VERSION, *host_->client_cert()));
  EXPECT_FALSE(RawTlsHandshake(path, TLS1_VERSION, *host_->client_cert()));
  // The refused handshakes did not disturb the host's own connection.
  common::Error health = host_->CheckHealth();
  EXPECT_FALSE(health) << health.message();
}

class BadClientCertTest : public PluginFixture {};

TEST_F(BadClientCertTest, UnparsableCertificateIsLoggedAndEveryoneIsRefused) {
  LaunchOptions o = Options();
  o.env[kClientCertKey] = "not a certificate";
  PluginHost* host = Launch(o);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->handshake().tls());
  EXPECT_TRUE(host->process().WaitForStderrLine(
      [](const LogLine& l) {
        return l.message == "client cert provided but failed to parse" && l.level == "error" &&
               l.Field("cert") == "not a certificate";
      },
      std::chrono::seconds(60)))
      << host->process().StderrText();

  common::Result<std::string> server_pem = DerToPem(host->handshake().server_cert_der);
  ASSERT_TRUE(server_pem.ok());
  common::Result<ClientCertificate> cert = GenerateClientCertificate();
  ASSERT_TRUE(cert.ok());
  // Even a well-formed certificate must fail, since the plugin has none it could match.
  PluginClient c(DialUnix(host->handshake().address, TlsCredentials(*server_pem, &*cert)));
  EXPECT_FALSE(c.HealthCheck("plugin").ok());
  // A zero wait returns no status while the process still runs, so the bad certificate did not end
  // the plugin.
  EXPECT_FALSE(host->process().Wait(std::chrono::seconds(0)).has_value());
}

class ShutdownReplyTest : public PluginFixture {};

TEST_F(ShutdownReplyTest, TheControllersReplyArrivesPlainAndOverMutualTls) {
  // The stop closes the connection that carries the Shutdown call; the
  // reply must get out first. Over mutual TLS it was lost in most runs,
  // hence the repetition.
  for (bool mtls : {false, true}) {
    SCOPED_TRACE(mtls ? "mutual TLS" : "plain");
    const int runs = mtls ? 12 : 4;
    int replied = 0;
    for (int run = 0; run < runs; ++run) {
      LaunchOptions o = Options();
      o.mtls = mtls;
      PluginHost* host = Launch(o);
      ASSERT_NE(host, nullptr);
      ASSERT_FALSE(host->CheckHealth());
      // Calls the controller directly and then only waits for the process, so the plugin must exit
      // by itself.
      auto reply = host->client().ControllerShutdown();
      EXPECT_TRUE(reply.ok()) << "run " << run << ": " << StatusText(reply.status);
      if (reply.ok()) ++replied;
      std::optional<ExitStatus> exit = host->process().Wait(std::chrono::seconds(60));
      ASSERT_TRUE(exit.has_value()) << "run " << run;
      EXPECT_TRUE(exit->Success()) << exit->ToString();
      EXPECT_TRUE(host->SocketGone());
    }
    // A lost reply does not stop the loop, so this shows how many of the runs got one.
    EXPECT_EQ(replied, runs);
  }
}

}  // namespace
}  // namespace e2e
