#include "testhost/certs.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "testhost/client.h"
#include "testhost/handshake.h"

namespace testhost {
namespace {

// DER of the first certificate in a PEM text.
std::string PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TEST(ClientCertificateTest, SelfSignedP256ForLocalhost) {
  time_t before = time(nullptr);
  common::Result<ClientCertificate> cert = GenerateClientCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_NE(cert->cert_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(cert->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  std::string der = PemToDer(cert->cert_pem);
  ASSERT_FALSE(der.empty());
  common::Result<CertificateInfo> info = InspectCertificate(der);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->subject_common_name, "localhost");
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(info->key_type, "EC");
  EXPECT_EQ(info->key_curve, "prime256v1");
  EXPECT_TRUE(info->is_ca);
  EXPECT_TRUE(info->self_signed);
  EXPECT_TRUE(info->key_usage & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(info->key_usage & KU_KEY_CERT_SIGN);
  EXPECT_EQ(info->extended_key_usage, (std::vector<std::string>{"clientAuth", "serverAuth"}));
  EXPECT_LE(info->not_before, before);
  EXPECT_GT(info->not_after, before);
}

TEST(ClientCertificateTest, EveryCallMakesANewKey) {
  common::Result<ClientCertificate> a = GenerateClientCertificate();
  common::Result<ClientCertificate> b = GenerateClientCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_NE(a->cert_pem, b->cert_pem);
}

TEST(DerToPemTest, RoundTripAndRefusal) {
  common::Result<ClientCertificate> cert = GenerateClientCertificate();
  ASSERT_TRUE(cert.ok());
  std::string der = PemToDer(cert->cert_pem);
  common::Result<std::string> pem = DerToPem(der);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(*pem, cert->cert_pem);
  EXPECT_FALSE(DerToPem("not a certificate").ok());
  EXPECT_FALSE(InspectCertificate("not a certificate").ok());
  EXPECT_FALSE(InspectCertificate(der + "x").ok());
}

// A health service, so that a TLS connection can be tried end to end.
class ServingHealth final : public healthpb::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const healthpb::HealthCheckRequest*,
                     healthpb::HealthCheckResponse* resp) override {
    resp->set_status(healthpb::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// A gRPC server on a unix socket that requires and verifies client
// certificates against one trusted client certificate, as a plugin does.
class MutualTlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvo-tls-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "sock").string();

    common::Result<ClientCertificate> server = GenerateClientCertificate();
    common::Result<ClientCertificate> host = GenerateClientCertificate();
    ASSERT_TRUE(server.ok() && host.ok());
    server_cert_ = *server;
    host_cert_ = *host;

    grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = host_cert_.cert_pem;
    opts.pem_key_cert_pairs.push_back({server_cert_.key_pem, server_cert_.cert_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::SslServerCredentials(opts));
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  grpc::Status Check(const std::string& trusted_server_pem, const ClientCertificate* client) {
    PluginClient c(DialUnix(socket_, TlsCredentials(trusted_server_pem, client)));
    return c.HealthCheck("plugin").status;
  }

  std::filesystem::path dir_;
  std::string socket_;
  ClientCertificate server_cert_, host_cert_;
  ServingHealth health_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(MutualTlsServerTest, TheTrustedHostCertificateIsAccepted) {
  grpc::Status st = Check(server_cert_.cert_pem, &host_cert_);
  EXPECT_TRUE(st.ok()) << StatusText(st);
}

TEST_F(MutualTlsServerTest, DialPluginUsesTheHandshakeCertificate) {
  Handshake h;
  h.network = "unix";
  h.address = socket_;
  h.server_cert_der = PemToDer(server_cert_.cert_pem);
  common::Result<std::shared_ptr<grpc::Channel>> ch = DialPlugin(h, &host_cert_);
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  PluginClient c(*ch);
  auto r = c.HealthCheck("plugin");
  EXPECT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_EQ(r.reply.status(), healthpb::HealthCheckResponse::SERVING);
}

TEST_F(MutualTlsServerTest, RefusedConnections) {
  common::Result<ClientCertificate> stranger = GenerateClientCertificate();
  ASSERT_TRUE(stranger.ok());
  // No client certificate, an untrusted one, or a server the host does not
  // trust: none of these may get through.
  EXPECT_FALSE(Check(server_cert_.cert_pem, nullptr).ok());
  EXPECT_FALSE(Check(server_cert_.cert_pem, &*stranger).ok());
  EXPECT_FALSE(Check(stranger->cert_pem, &host_cert_).ok());
  PluginClient plain(DialUnix(socket_, nullptr));
  EXPECT_FALSE(plain.HealthCheck("plugin").ok());
}

TEST(DialPluginTest, OnlyUnixListeners) {
  Handshake h;
  h.network = "tcp";
  h.address = "127.0.0.1:1234";
  EXPECT_FALSE(DialPlugin(h, nullptr).ok());
}

}  // namespace
}  // namespace testhost
