// The plugin's own TLS termination in front of gRPC: who gets through, on
// which protocol versions, and that a slow handshake holds up nobody.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_server.h"
#include "plugin/mtls.h"
#include "tests/plugin/probe_service.h"
#include "tests/plugin/test_util.h"

namespace plugin {
namespace {

using plugintest::RunningServer;
using plugintest::TLSClientOptions;
using plugintest::TLSClientResult;
using plugintest::TryTLS;
using TestDir = plugintest::TempDir;

// Each test gets three separately generated certificates: one for the server, one for the client
// that the pool usually holds, and a foreign one that enters no pool.
class TLSRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_cert_ = plugintest::MustGenerateCert();
    client_cert_ = plugintest::MustGenerateCert();
    foreign_cert_ = plugintest::MustGenerateCert();
  }

  // A server whose client pool is pool_pem.
  std::unique_ptr<RunningServer> Start(const std::string& pool_pem) {
    auto tls = TLSContext::New({server_cert_.CertPEM, server_cert_.KeyPEM, pool_pem});
    EXPECT_TRUE(tls.ok()) << tls.error().message();
    // The callback runs before Init, when TLS and Plugins have to be in place.
    auto rs = std::make_unique<RunningServer>(dir_.path(), [&](GRPCServer& s) {
      if (tls.ok()) s.TLS = *tls;
      s.Plugins = {{"probe", std::make_shared<plugintest::ProbeEntry>()}};
    });
    // EXPECT and not ASSERT, because a fatal assertion can be used only in functions that return
    // void.
    EXPECT_TRUE(rs->init_error.ok()) << rs->init_error.message();
    return rs;
  }

  TLSClientOptions WithCert(const GeneratedCert& cert, int version) const {
    TLSClientOptions options;
    options.CertPEM = cert.CertPEM;
    options.KeyPEM = cert.KeyPEM;
    // Equal bounds pin the handshake to one version, so a case cannot pass by negotiating another.
    options.MinVersion = version;
    options.MaxVersion = version;
    return options;
  }

  // A server made by Start is a local of the test body and so stops before this member removes the
  // directory holding its socket.
  TestDir dir_;
  GeneratedCert server_cert_, client_cert_, foreign_cert_;
};

// The SETTINGS frame shows that bytes passed the TLS end and reached gRPC, which a completed
// handshake alone would not show.
TEST_F(TLSRelayTest, TheHostsCertificateGetsThroughOnTLS13And12) {
  auto rs = Start(client_cert_.CertPEM);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    TLSClientResult r = TryTLS(rs->path(), WithCert(client_cert_, version));
    EXPECT_TRUE(r.handshake_ok) << version << ": " << r.error_text;
    EXPECT_EQ(r.version, version);
    EXPECT_EQ(r.alpn, "h2");
    EXPECT_TRUE(r.got_settings) << version << ": " << r.error_text;
  }
}

// The pool holds client_cert_ alone, so even the server's own certificate counts as foreign.
// handshake_ok is not checked, because a TLS 1.3 client can finish its side before the refusal
// arrives.
TEST_F(TLSRelayTest, ClientsWithoutTheHostsCertificateAreRefused) {
  auto rs = Start(client_cert_.CertPEM);
  struct Case {
    std::string name;
    TLSClientOptions options;
  };
  TLSClientOptions no_cert13, no_cert12;
  no_cert13.MinVersion = no_cert13.MaxVersion = TLS1_3_VERSION;
  no_cert12.MinVersion = no_cert12.MaxVersion = TLS1_2_VERSION;
  const Case cases[] = {
      {"no certificate, TLS 1.3", no_cert13},
      {"no certificate, TLS 1.2", no_cert12},
      {"foreign certificate, TLS 1.3", WithCert(foreign_cert_, TLS1_3_VERSION)},
      {"foreign certificate, TLS 1.2", WithCert(foreign_cert_, TLS1_2_VERSION)},
      {"the server's own certificate", WithCert(server_cert_, TLS1_3_VERSION)},
  };
  for (const auto& c : cases) {
    TLSClientResult r = TryTLS(rs->path(), c.options);
    // Rules out that the case passes because the socket could not be reached.
    EXPECT_TRUE(r.connected) << c.name;
    EXPECT_FALSE(r.got_settings) << c.name;
    // Refused in the handshake (TLS 1.2) or right after it (TLS 1.3): the
    // client saw its connection fail.
    EXPECT_FALSE(r.error_text.empty()) << c.name;
  }
  // The refusals did not disturb the right client.
  EXPECT_TRUE(TryTLS(rs->path(), WithCert(client_cert_, TLS1_3_VERSION)).got_settings);
}

TEST_F(TLSRelayTest, TLS11IsRefusedWithAProtocolVersionAlert) {
  auto rs = Start(client_cert_.CertPEM);
  TLSClientOptions old = WithCert(client_cert_, TLS1_1_VERSION);
  // Without this the client's own library may reject TLS 1.1 before sending anything, and the test
  // would see a local error and not the server's alert.
  old.LowSecurity = true;
  TLSClientResult r = TryTLS(rs->path(), old);
  EXPECT_FALSE(r.handshake_ok);
  // The alert came from the server: the client did offer TLS 1.1.
  EXPECT_EQ(r.error_reason, static_cast<unsigned long>(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION))
      << r.error_text;
}

// Text without any certificate still makes a context, as Start expects, but one with an empty
// pool. Even client_cert_ is then refused, so an unusable pool does not switch the client check
// off.
TEST_F(TLSRelayTest, AnEmptyPoolRefusesEveryClient) {
  auto rs = Start("client cert that is no PEM at all");
  TLSClientResult r = TryTLS(rs->path(), WithCert(client_cert_, TLS1_3_VERSION));
  EXPECT_FALSE(r.got_settings);
  EXPECT_FALSE(r.error_text.empty());
}

TEST_F(TLSRelayTest, AClientThatNeverHandshakesHoldsUpNobody) {
  auto rs = Start(client_cert_.CertPEM);
  int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, rs->path().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A TLS record header has five bytes, so after these three the server is still waiting for the
  // rest.
  ASSERT_EQ(write(idle, "\x16\x03\x01", 3), 3);  // the start of a record, never finished

  TLSClientResult r = TryTLS(rs->path(), WithCert(client_cert_, TLS1_3_VERSION));
  EXPECT_TRUE(r.got_settings) << r.error_text;
  // Stopping the server ends the stalled handshake too.
  rs->server.Stop();
  EXPECT_TRUE(plugintest::WaitUntil([&] { return rs->Done(); }));
  // Closed after the wait, so that the stalled handshake is ended by Stop and not by the client
  // hanging up.
  close(idle);
}

// A TLS client that can send many records in one write, and reads HTTP/2
// frames back. Fails the test on any broken step.
class RawTLSClient {
 public:
  RawTLSClient(const std::string& path, const GeneratedCert& cert) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A relay that loses bytes leaves the read waiting: bounded here.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* cb = BIO_new_mem_buf(cert.CertPEM.data(), static_cast<int>(cert.CertPEM.size()));
    BIO* kb = BIO_new_mem_buf(cert.KeyPEM.data(), static_cast<int>(cert.KeyPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof(kAlpn));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    EXPECT_EQ(SSL_connect(ssl_), 1);
  }
  ~RawTLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }

  // Sends bytes as one TLS record per byte, all records in one write.
  void SendBytePerRecord(const std::string& bytes) {
    BIO* collect = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, collect);
    for (char c : bytes) ASSERT_EQ(SSL_write(ssl_, &c, 1), 1);
    char* data = nullptr;
    long len = BIO_get_mem_data(collect, &data);
    ASSERT_GT(len, static_cast<long>(bytes.size()));
    ASSERT_EQ(write(fd_, data, static_cast<size_t>(len)), len);
    SSL_set0_wbio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE));
  }

  // Reads frames until a PING acknowledgement; its 8 bytes of data, or
  // empty when the connection ended or went quiet first.
  std::string ReadUntilPingAck() {
    for (;;) {
      std::string header = ReadExactly(9);
      if (header.size() != 9) return {};
      const size_t len = (static_cast<unsigned char>(header[0]) << 16) |
                         (static_cast<unsigned char>(header[1]) << 8) |
                         static_cast<unsigned char>(header[2]);
      std::string payload = ReadExactly(len);
      if (payload.size() != len) return {};
      if (header[3] == 0x06 && (header[4] & 0x01) != 0) return payload;
    }
  }

 private:
  std::string ReadExactly(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) {
        ERR_clear_error();
        out.resize(got);
        return out;
      }
      got += static_cast<size_t>(r);
    }
    return out;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST_F(TLSRelayTest, RecordsThatArriveTogetherAllReachGRPC) {
  // Many records in one read: the relay must pass on those that OpenSSL
  // holds already, not wait for the socket to become readable again.
  auto rs = Start(client_cert_.CertPEM);
  RawTLSClient client(rs->path(), client_cert_);
  std::string frames = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frames.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS
  frames.append("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9);  // PING
  frames.append("relayed!");
  client.SendBytePerRecord(frames);
  EXPECT_EQ(client.ReadUntilPingAck(), "relayed!");
}

TEST_F(TLSRelayTest, AGRPCClientWithTheHostsCertificateIsServed) {
  auto rs = Start(client_cert_.CertPEM);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = server_cert_.CertPEM;
  ssl.pem_private_key = client_cert_.KeyPEM;
  ssl.pem_cert_chain = client_cert_.CertPEM;
  grpc::ChannelArguments args;
  // The target is a socket path, so the name the certificate is checked against has to be given
  // separately.
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("unix:" + rs->path(), grpc::SslCredentials(ssl), args);
  auto answer = plugintest::CheckHealth(channel, "plugin");
  EXPECT_EQ(answer.code, 0) << answer.message;
  EXPECT_EQ(answer.status, grpc::health::v1::HealthCheckResponse::SERVING);

  // Large messages cross the relay whole, in both directions, also several
  // at once on one connection.
  auto stub = probe::Probe::NewStub(channel);
  std::vector<std::thread> calls;
  std::atomic<int> good{0};
  // The largest message, 3 << 20 = 3145728 bytes, stays below gRPC's default receive limit of 4
  // MiB, 4194304 bytes, and the smallest is a single byte.
  for (size_t size : {size_t{3} << 20, size_t{1} << 20, size_t{100000}, size_t{1}}) {
    // size is captured by value because the loop moves on while the thread runs.
    calls.emplace_back([&, size] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + plugintest::kRpcDeadline);
      probe::Blob request, reply;
      request.set_data(std::string(size, 'z'));
      grpc::Status status = stub->Echo(&ctx, request, &reply);
      if (status.ok() && reply.data() == request.data()) good.fetch_add(1);
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(TLSRelayTest, TheShutdownReplyReachesTheClient) {
  // The stop closes the connection that carries the call; the reply gRPC
  // wrote just before must still come out of the relay. A relay that ended
  // at the stop lost it in most runs, hence the repetition.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = server_cert_.CertPEM;
  ssl.pem_private_key = client_cert_.KeyPEM;
  ssl.pem_cert_chain = client_cert_.CertPEM;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  constexpr int kRuns = 12;
  int replied = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Shutdown ends the server, so a run needs its own directory, server and channel.
    TestDir dir;
    auto tls = TLSContext::New({server_cert_.CertPEM, server_cert_.KeyPEM, client_cert_.CertPEM});
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    RunningServer rs(dir.path(), [&](GRPCServer& s) { s.TLS = *tls; });
    ASSERT_TRUE(rs.init_error.ok()) << rs.init_error.message();
    auto channel = grpc::CreateCustomChannel("unix:" + rs.path(), grpc::SslCredentials(ssl), args);
    auto stub = proto::GRPCController::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + plugintest::kRpcDeadline);
    proto::Empty request, reply;
    grpc::Status status = stub->Shutdown(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << "run " << run << ": " << status.error_message();
    if (status.ok()) ++replied;
    // Waiting before rs goes out of scope shows that the call itself ended the server, since the
    // destructor would call Stop anyway.
    EXPECT_TRUE(plugintest::WaitUntil([&] { return rs.Done(); })) << "run " << run;
  }
  EXPECT_EQ(replied, kRuns);
}

}  // namespace
}  // namespace plugin
