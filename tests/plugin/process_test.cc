// plugin::Serve in a real plugin process (the probe), driven as the host
// drives it: environment, handshake line, socket, signals, shutdown.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/mtls.h"
#include "tests/plugin/probe.grpc.pb.h"
#include "tests/plugin/test_util.h"

namespace plugin {
namespace {

using plugintest::Child;
using plugintest::kRpcDeadline;
using plugintest::TryTLS;
using TestDir = plugintest::TempDir;

// Compared with the whole of stderr, so the plugin must write this text to the last newline and
// nothing besides, not even a log entry.
constexpr char kNotAPluginText[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";
constexpr char kMisconfiguredText[] =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";

// Each line is parsed by itself with exceptions off, and one that isn't JSON is dropped, so plain
// text doesn't disturb a search for entries. An entry with plain text in front of it on the same
// line is dropped too.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const auto& line : plugintest::Lines(text)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// True once stderr holds a JSON entry with this message that matches.
bool HasEntry(const std::string& text, const std::string& message,
              const std::function<bool(const nlohmann::json&)>& match = nullptr) {
  for (const auto& j : JsonLines(text)) {
    if (j.is_object() && j.value("@message", "") == message && (!match || match(j))) return true;
  }
  return false;
}

// Serves one call: a ClientContext can't be reused, copied or moved, hence the pointer. The
// deadline keeps a call to a vanished plugin from blocking forever, and wait_for_ready lets a call
// made before the connection is up wait for it instead of failing.
std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  ctx->set_wait_for_ready(true);
  return ctx;
}

std::shared_ptr<grpc::Channel> PlainChannel(const std::string& path) {
  return grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
}

void Shutdown(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = proto::GRPCController::NewStub(channel);
  auto ctx = Ctx();
  proto::Empty request, reply;
  stub->Shutdown(ctx.get(), request, &reply);  // the reply may be cut off
}

// The usual path is Env, Start, Handshake and at the end ShutdownAndExpectCleanEnd. Where the
// plugin should end by itself, a test waits for it and looks at its output.
class PluginProcessTest : public ::testing::Test {
 protected:
  // TMPDIR points into the test's own directory, so the socket turns up there and leftovers can be
  // seen. With with_cookie false, a test can put its own cookie in extra without the name being
  // listed twice.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {},
                               bool with_cookie = true) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_.path()};
    if (with_cookie) env.push_back(std::string("TARVO_PLUGIN_MAGIC_COOKIE=") + PLUGIN_COOKIE);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::unique_ptr<Child> Start(const std::vector<std::string>& env,
                               const char* probe = PLUGIN_PROBE_PATH) {
    auto child = std::make_unique<Child>(probe, env);
    EXPECT_TRUE(child->started());
    return child;
  }

  // The handshake line's fields; a failure when none comes.
  std::vector<std::string> Handshake(const Child& child) {
    auto line = child.WaitFirstStdoutLine();
    EXPECT_TRUE(line.has_value()) << "no handshake line; stderr:\n" << child.Stderr();
    // The empty list makes the callers' ASSERT on six fields end the test before a field is
    // indexed.
    return line ? plugintest::SplitHandshake(*line) : std::vector<std::string>{};
  }

  // Shuts the plugin down through the controller and checks the ending.
  void ShutdownAndExpectCleanEnd(Child* child, const std::string& socket_path,
                                 const std::shared_ptr<grpc::Channel>& channel) {
    // Waiting comes before the checks of socket and directory, because the plugin may still be
    // removing its files while the reply is on its way. The exit status tells whether the shutdown
    // worked, as the result of the call is dropped.
    Shutdown(channel);
    auto status = child->Wait();
    // A failing ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(status.has_value()) << "plugin still running after shutdown";
    EXPECT_EQ(*status, 0) << child->Stderr();
    EXPECT_FALSE(plugintest::Exists(socket_path));
    EXPECT_TRUE(dir_.Entries().empty());
  }

  // Stricter than HasEntry, as a line that doesn't parse is a failure here. It fits runs that
  // should write no plain text to stderr, so the tests that expect a refusal text or a version
  // report don't call it.
  void ExpectAllStderrLinesAreEntries(const Child& child) {
    for (const auto& line : plugintest::Lines(child.Stderr())) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
      // On this non-const value, [] adds a missing key as null, so an absent field fails
      // is_string() like one of the wrong type.
      EXPECT_TRUE(j["@level"].is_string()) << line;
      EXPECT_TRUE(j["@message"].is_string()) << line;
      EXPECT_TRUE(j["@timestamp"].is_string()) << line;
    }
  }

  // gtest builds a new fixture for each test, so tests don't share this directory. Children
  // started in a loop within one test do, and each must leave it empty for the next.
  TestDir dir_;
};

TEST_F(PluginProcessTest, WithoutTheHostsCookieItRefusesToRun) {
  // The last case is the right cookie with a newline added: a comparison that trimmed its input
  // would let it through.
  struct Case {
    std::string name;
    std::vector<std::string> env;
  } cases[] = {
      {"unset", Env({}, false)},
      {"empty", Env({"TARVO_PLUGIN_MAGIC_COOKIE="}, false)},
      {"wrong", Env({"TARVO_PLUGIN_MAGIC_COOKIE=nope"}, false)},
      {"with newline",
       Env({std::string("TARVO_PLUGIN_MAGIC_COOKIE=") + PLUGIN_COOKIE + "\n"}, false)},
  };
  for (const auto& c : cases) {
    auto child = Start(c.env);
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_EQ(child->Stderr(), kNotAPluginText) << c.name;
    EXPECT_EQ(child->Stdout(), "") << c.name;
    EXPECT_TRUE(dir_.Entries().empty()) << c.name;
  }
}

TEST_F(PluginProcessTest, AConfigurationWithoutCookieKeyIsReported) {
  auto child = Start(Env({"PROBE_MODE=no-cookie-key"}));
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(child->Stderr(), kMisconfiguredText);
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(PluginProcessTest, StandardStreamPipesThatCannotBeMadeEndTheProcess) {
  // The limit of 6 allows descriptors 0 to 5. By the probe's count 0 to 4 are taken when the pipes
  // are made, so just 5 is left; pipe2 needs two and fails with EMFILE, the error named in the
  // expected text.
  auto child = Start(Env({"PROBE_MODE=few-fds"}), PLUGIN_FEW_FDS_PROBE_PATH);
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(child->Stderr(), "Error preparing plugin: pipe2: too many open files\n");
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(PluginProcessTest, HandshakeLineNamesTheSocketAndShutdownRemovesIt) {
  auto child = Start(Env());
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], "2");
  EXPECT_EQ(fields[2], "unix");
  EXPECT_TRUE(std::regex_match(fields[3], std::regex(".*/plugin[0-9]{9}"))) << fields[3];
  EXPECT_EQ(fields[3].rfind(dir_.path() + "/plugin", 0), 0u) << fields[3];
  EXPECT_EQ(fields[4], "grpc");
  EXPECT_EQ(fields[5], "");
  EXPECT_EQ(child->Stdout(), "1|2|unix|" + fields[3] + "|grpc|\n");
  EXPECT_TRUE(plugintest::IsSocket(fields[3]));
  EXPECT_TRUE(child->WaitStderr([&](const std::string& text) {
    return HasEntry(text, "plugin address", [&](const nlohmann::json& j) {
      return j.value("@level", "") == "debug" && j.value("network", "") == "unix" &&
             j.value("address", "") == fields[3];
    });
  })) << child->Stderr();

  auto channel = PlainChannel(fields[3]);
  auto health = plugintest::CheckHealth(channel, "plugin");
  EXPECT_EQ(health.code, 0) << health.message;
  EXPECT_EQ(health.status, grpc::health::v1::HealthCheckResponse::SERVING);

  ShutdownAndExpectCleanEnd(child.get(), fields[3], channel);
  EXPECT_EQ(child->Stdout(), "1|2|unix|" + fields[3] + "|grpc|\n");
  ExpectAllStderrLinesAreEntries(*child);
}

struct VersionsCase {
  // Also becomes part of the gtest test name, where letters, digits and underscores are allowed,
  // hence x_two for "x,2".
  std::string name;
  std::string versions;  // "" : unset
  std::string report;    // expected plain text at the start of stderr
};

void PrintTo(const VersionsCase& c, std::ostream* os) { *os << c.name; }

class ProtocolVersionsTest : public PluginProcessTest,
                             public ::testing::WithParamInterface<VersionsCase> {};

// Version 2 is announced whatever the host lists, even for "1" or "3", which leave it out. What
// differs between the cases is the text in front of the first log entry.
TEST_P(ProtocolVersionsTest, AnnouncesVersionTwoOverGRPC) {
  const VersionsCase& c = GetParam();
  std::vector<std::string> extra;
  if (!c.versions.empty()) extra.push_back("PLUGIN_PROTOCOL_VERSIONS=" + c.versions);
  auto child = Start(Env(extra));
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1], "2");
  EXPECT_EQ(fields[4], "grpc");
  // Standard error and output are separate pipes: wait for the first entry
  // (which may share its line with the reports).
  ASSERT_TRUE(child->WaitStderr([](const std::string& text) {
    // HasEntry won't do here: with a report in front, the line is not JSON and would be dropped.
    // The newline after the match shows that the entry has arrived whole.
    size_t at = text.find("\"@message\":\"plugin address\"");
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  })) << child->Stderr();
  const std::string err = child->Stderr();
  if (c.report.empty()) {
    EXPECT_EQ(err.rfind("{", 0), 0u) << err;
  } else {
    // The report has no newline: the first log entry follows at once.
    EXPECT_EQ(err.rfind(c.report + "{", 0), 0u) << err;
  }
  ShutdownAndExpectCleanEnd(child.get(), fields[3], PlainChannel(fields[3]));
}

// Items are split at the comma alone, so "1, 2" has " 2" as its second item, space included, and
// that is reported as invalid. For "a,b" the two adjacent literals join into one string: both
// reports follow each other with nothing between.
INSTANTIATE_TEST_SUITE_P(
    HostLists, ProtocolVersionsTest,
    ::testing::Values(VersionsCase{"unset", "", ""}, VersionsCase{"two", "2", ""},
                      VersionsCase{"one_two", "1,2", ""}, VersionsCase{"one", "1", ""},
                      VersionsCase{"three", "3", ""},
                      VersionsCase{"x_two", "x,2", "server sent invalid plugin version \"x\""},
                      VersionsCase{"one_space_two", "1, 2",
                                   "server sent invalid plugin version \" 2\""},
                      VersionsCase{"a_b", "a,b",
                                   "server sent invalid plugin version \"a\""
                                   "server sent invalid plugin version \"b\""}),
    [](const ::testing::TestParamInfo<VersionsCase>& info) { return info.param.name; });

TEST_F(PluginProcessTest, AnUnusableTemporaryDirectoryEndsWithoutHandshake) {
  // Written out rather than built with Env, which would add a TMPDIR of its own.
  auto child = Start({"PATH=/usr/bin:/bin", "TMPDIR=" + dir_.path() + "/missing",
                      std::string("TARVO_PLUGIN_MAGIC_COOKIE=") + PLUGIN_COOKIE});
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  // Status 0 although nothing was served: what shows the failure is the missing handshake line and
  // the logged error. The refusals over the cookie, by contrast, exit with 1.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_TRUE(HasEntry(child->Stderr(), "plugin init error", [&](const nlohmann::json& j) {
    return j.value("@level", "") == "error" &&
           j.value("error", "").find(dir_.path() + "/missing") != std::string::npos;
  })) << child->Stderr();
  EXPECT_TRUE(dir_.Entries().empty());
  ExpectAllStderrLinesAreEntries(*child);
}

TEST_F(PluginProcessTest, AnEntryThatCannotBeServedEndsWithoutHandshake) {
  struct Case {
    // Both failures are logged under one message and told apart by the error field. "boom" is the
    // text FailingEntry was given, with the entry's name put before it. The legacy entry's own
    // "not a gRPC entry" is not expected: it must be turned down for its transport, not for a
    // failed registration.
    std::string mode, error;
  } cases[] = {
      {"failing-entry", "error registering \"probe\": boom"},
      {"legacy-entry", "net/rpc plugin protocol not supported"},
  };
  for (const auto& c : cases) {
    auto child = Start(Env({"PROBE_MODE=" + c.mode}));
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value()) << c.mode;
    EXPECT_EQ(*status, 0) << c.mode;
    EXPECT_EQ(child->Stdout(), "") << c.mode;
    EXPECT_TRUE(HasEntry(child->Stderr(), "protocol init",
                         [&](const nlohmann::json& j) {
                           return j.value("@level", "") == "error" &&
                                  j.value("error", "") == c.error;
                         }))
        << c.mode << "\n"
        << child->Stderr();
    // The listener was opened and is gone again.
    EXPECT_TRUE(dir_.Entries().empty()) << c.mode;
    ExpectAllStderrLinesAreEntries(*child);
  }
}

TEST_F(PluginProcessTest, InterruptsAreCountedAndIgnored) {
  auto child = Start(Env());
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  for (int count = 1; count <= 3; ++count) {
    // One signal at a time: signals sent together may arrive as one.
    child->Signal(SIGINT);
    EXPECT_TRUE(child->WaitStderr([&](const std::string& text) {
      return HasEntry(text, "plugin received interrupt signal, ignoring",
                      [&](const nlohmann::json& j) {
                        return j.value("@level", "") == "debug" && j.value("count", 0) == count;
                      });
    })) << "count "
        << count << "\n"
        << child->Stderr();
  }
  auto channel = PlainChannel(fields[3]);
  auto health = plugintest::CheckHealth(channel, "plugin");
  EXPECT_EQ(health.code, 0) << health.message;
  EXPECT_EQ(health.status, grpc::health::v1::HealthCheckResponse::SERVING);
  ShutdownAndExpectCleanEnd(child.get(), fields[3], channel);
  ExpectAllStderrLinesAreEntries(*child);
}

TEST_F(PluginProcessTest, ShutdownWithAnOpenBrokerStreamEndsCleanly) {
  auto child = Start(Env());
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  auto channel = PlainChannel(fields[3]);
  auto stub = proto::GRPCBroker::NewStub(channel);
  auto ctx = Ctx();
  auto stream = stub->StartStream(ctx.get());
  proto::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("/nowhere");
  ASSERT_TRUE(stream->Write(info));
  // The stream is up once a call on the same connection has come back.
  ASSERT_EQ(plugintest::CheckHealth(channel, "plugin").code, 0);
  ShutdownAndExpectCleanEnd(child.get(), fields[3], PlainChannel(fields[3]));
  proto::ConnInfo got;
  // Read returns true for a message, so false means the stream ended without the plugin sending
  // one. Finish comes after it, as it blocks until the stream is over.
  EXPECT_FALSE(stream->Read(&got));
  stream->Finish();
}

TEST_F(PluginProcessTest, ShutdownWithACallThatIgnoresItEndsCleanly) {
  auto child = Start(Env());
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  auto channel = PlainChannel(fields[3]);
  // Hang blocks its caller, so it gets its own thread. The channel is captured by reference and
  // stays alive until the join below.
  std::thread hanging([&] {
    auto stub = probe::Probe::NewStub(channel);
    auto ctx = Ctx();
    probe::Blob request, reply;
    stub->Hang(ctx.get(), request, &reply);  // ends when the process does
  });
  // EXPECT rather than ASSERT: returning here would destroy a thread that was not joined, and that
  // calls std::terminate.
  EXPECT_TRUE(child->WaitStderr(
      [](const std::string& text) { return HasEntry(text, "probe call hanging"); }));
  ShutdownAndExpectCleanEnd(child.get(), fields[3], PlainChannel(fields[3]));
  // The probe never calls Release(), so the call ends when the connection breaks, or at the latest
  // with the deadline set in Ctx().
  hanging.join();
  ExpectAllStderrLinesAreEntries(*child);
}

// The sixth handshake field back to DER.
std::string DecodeRawStdBase64(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Negative for characters outside the alphabet. The empty result then fails to parse as a
  // certificate in the callers.
  if (n < 0) return "";
  size_t pad = 0;
  // Padding was decoded as zero bytes and has to be taken off. Seven bytes arrive as 10
  // characters, are padded to 12 and give n = 9; two padding signs leave 9 - 2 = 7.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The host's gRPC channel under automatic mutual TLS: it trusts the
// certificate announced in the handshake line and presents its own.
std::shared_ptr<grpc::Channel> HostTLSChannel(const std::string& path,
                                              const std::string& cert_field,
                                              const GeneratedCert& host_cert) {
  const std::string der = DecodeRawStdBase64(cert_field);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // A field that can't be parsed is recorded as a failure, but the channel is still made. Its
  // pem_root_certs stays empty, so gRPC uses its default roots instead.
  EXPECT_TRUE(cert) << "sixth field: " << cert_field;
  grpc::SslCredentialsOptions ssl;
  if (cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free, because data points into the BIO's own buffer.
    ssl.pem_root_certs = std::string(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  ssl.pem_private_key = host_cert.KeyPEM;
  ssl.pem_cert_chain = host_cert.CertPEM;
  grpc::ChannelArguments args;
  // A socket path is no host name to check the certificate against, so the name it was made for is
  // given here.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("unix:" + path, grpc::SslCredentials(ssl), args);
}

TEST_F(PluginProcessTest, AutomaticMutualTLSWithTheHostsCertificate) {
  const GeneratedCert host_cert = plugintest::MustGenerateCert();
  auto child = Start(Env({"PLUGIN_CLIENT_CERT=" + host_cert.CertPEM}));
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_TRUE(child->WaitStderr([](const std::string& text) {
    return HasEntry(text, "configuring server automatic mTLS",
                    [](const nlohmann::json& j) { return j.value("@level", "") == "info"; });
  }));
  // Everything before the handshake has been logged once this is in.
  ASSERT_TRUE(
      child->WaitStderr([](const std::string& text) { return HasEntry(text, "plugin address"); }));
  EXPECT_FALSE(HasEntry(child->Stderr(), "client cert provided but failed to parse"));

  // Standard alphabet, no padding, a DER certificate for localhost on P-521.
  const std::string& field = fields[5];
  ASSERT_FALSE(field.empty());
  EXPECT_TRUE(std::regex_match(field, std::regex("[A-Za-z0-9+/]+"))) << field;
  const std::string der = DecodeRawStdBase64(field);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(cert);
  // d2i_X509 moves p past what it has parsed; equality shows that no bytes follow the certificate.
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 521);

  plugintest::TLSClientOptions good;
  good.CertPEM = host_cert.CertPEM;
  good.KeyPEM = host_cert.KeyPEM;
  EXPECT_TRUE(TryTLS(fields[3], good).got_settings);
  plugintest::TLSClientOptions no_cert;
  // got_settings and not handshake_ok tells of a refusal here: in TLS 1.3 the client may finish
  // its side before the server has checked the client's certificate.
  EXPECT_FALSE(TryTLS(fields[3], no_cert).got_settings);
  plugintest::TLSClientOptions tls11 = good;
  // Pinning both ends of the range offers TLS 1.1 alone. The copied certificate is the accepted
  // one, so a missing certificate can't be the cause of the failure.
  tls11.MinVersion = tls11.MaxVersion = TLS1_1_VERSION;
  tls11.LowSecurity = true;
  EXPECT_FALSE(TryTLS(fields[3], tls11).handshake_ok);

  // The host's gRPC client trusts the announced certificate.
  auto channel = HostTLSChannel(fields[3], fields[5], host_cert);
  auto health = plugintest::CheckHealth(channel, "plugin");
  EXPECT_EQ(health.code, 0) << health.message;
  ShutdownAndExpectCleanEnd(child.get(), fields[3], channel);
  ExpectAllStderrLinesAreEntries(*child);
}

// The descriptors of pid that are sockets.
int SocketCount(pid_t pid) {
  int count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    // Socket links read like "socket:[123]". A descriptor closed since the listing makes
    // read_symlink fail and is passed over.
    if (!link_ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Containers are forked from the plugin process: whatever it holds open
// must not reach them. Checked with every kind of descriptor in use at once
// (listener, connections, the TLS relay's socket pairs, the broker stream,
// pipes, the log's duplicates), on the process itself and in a child that
// it starts.
TEST_F(PluginProcessTest, NothingTheProcessOpensReachesItsChildren) {
  const GeneratedCert host_cert = plugintest::MustGenerateCert();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "automatic mutual TLS" : "plain");
    std::vector<std::string> extra;
    if (tls) extra.push_back("PLUGIN_CLIENT_CERT=" + host_cert.CertPEM);
    auto child = Start(Env(extra));
    auto fields = Handshake(*child);
    ASSERT_EQ(fields.size(), 6u);

    auto channel = tls ? HostTLSChannel(fields[3], fields[5], host_cert) : PlainChannel(fields[3]);

    // A broker stream that stays open.
    auto broker = proto::GRPCBroker::NewStub(channel);
    auto broker_ctx = Ctx();
    auto stream = broker->StartStream(broker_ctx.get());
    proto::ConnInfo info;
    info.set_service_id(1);
    info.set_network("unix");
    info.set_address("/nowhere");
    ASSERT_TRUE(stream->Write(info));
    ASSERT_EQ(plugintest::CheckHealth(channel, "plugin").code, 0);

    // A second connection that never gets anywhere: mid-handshake under
    // TLS, silent otherwise. Waited for until the plugin has taken it.
    const int sockets_before = SocketCount(child->pid());
    int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, fields[3].c_str(), sizeof(addr.sun_path) - 1);
    // connect() returns once the connection is queued at the listener, even before it is accepted,
    // which is why the count is polled below.
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (tls) {
      // A TLS record header has five bytes. These three leave the plugin waiting for the rest, so
      // the handshake stays open.
      ASSERT_EQ(write(idle, "\x16\x03\x01", 3), 3);
    }
    EXPECT_TRUE(plugintest::WaitUntil([&] { return SocketCount(child->pid()) > sockets_before; }));

    // Asked over the same channel, so its own connection (and under TLS
    // its relay) is open while the child starts.
    auto stub = probe::Probe::NewStub(channel);
    auto ctx = Ctx();
    probe::Blob request, reply;
    grpc::Status status = stub->ChildFds(ctx.get(), request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Just the standard streams, 1 being the pipe that ChildFds reads. The child shows what really
    // passes through a spawn, the next check what the plugin itself holds without close-on-exec.
    EXPECT_EQ(reply.data(), "0 1 2");
    EXPECT_EQ(plugintest::InheritableFds(child->pid()), std::vector<std::string>{});

    // Shutdown with the stream and both connections still open.
    ShutdownAndExpectCleanEnd(child.get(), fields[3], channel);
    close(idle);
    broker_ctx->TryCancel();
    stream->Finish();
    ExpectAllStderrLinesAreEntries(*child);
  }
}

TEST_F(PluginProcessTest, AFailingTLSProviderEndsWithoutHandshake) {
  auto child = Start(Env({"PROBE_MODE=tls-provider-fails"}));
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_TRUE(HasEntry(child->Stderr(), "plugin tls init", [](const nlohmann::json& j) {
    return j.value("@level", "") == "error" && j.value("error", "") == "no keys";
  })) << child->Stderr();
  EXPECT_TRUE(dir_.Entries().empty());
  ExpectAllStderrLinesAreEntries(*child);
}

TEST_F(PluginProcessTest, AProvidedTLSConfigurationIsServedWithoutAnnouncedCertificate) {
  const GeneratedCert host_cert = plugintest::MustGenerateCert();
  // The provider's configuration comes first: the host's certificate
  // variable does not switch on the automatic one.
  auto child = Start(Env({"PROBE_MODE=tls-provider", "PROBE_CLIENT_CA=" + host_cert.CertPEM,
                          "PLUGIN_CLIENT_CERT=" + host_cert.CertPEM}));
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[4], "grpc");
  // Empty although TLS is on: the announced certificate belongs to the automatic setup.
  EXPECT_EQ(fields[5], "");
  ASSERT_TRUE(
      child->WaitStderr([](const std::string& text) { return HasEntry(text, "plugin address"); }));
  EXPECT_FALSE(HasEntry(child->Stderr(), "configuring server automatic mTLS"));

  plugintest::TLSClientOptions good;
  good.CertPEM = host_cert.CertPEM;
  good.KeyPEM = host_cert.KeyPEM;
  EXPECT_TRUE(TryTLS(fields[3], good).got_settings);
  EXPECT_FALSE(TryTLS(fields[3], plugintest::TLSClientOptions{}).got_settings);
  // Nobody without TLS gets through either; the host would end such a
  // plugin.
  child->Signal(SIGKILL);
  // SIGKILL leaves no time to clean up, so the test checks that the process is gone and not its
  // status or its directory.
  EXPECT_TRUE(child->Wait().has_value());
}

TEST_F(PluginProcessTest, AnUnparsableClientCertificateLeavesEveryClientRefused) {
  const GeneratedCert host_cert = plugintest::MustGenerateCert();
  auto child = Start(Env({"PLUGIN_CLIENT_CERT=not a certificate"}));
  auto fields = Handshake(*child);
  ASSERT_EQ(fields.size(), 6u);
  // A certificate is announced all the same: the unusable variable doesn't make the plugin fall
  // back to plain connections.
  EXPECT_FALSE(fields[5].empty());
  EXPECT_TRUE(child->WaitStderr([](const std::string& text) {
    return HasEntry(text, "client cert provided but failed to parse", [](const nlohmann::json& j) {
      return j.value("@level", "") == "error" && j.value("cert", "") == "not a certificate";
    });
  })) << child->Stderr();
  plugintest::TLSClientOptions good;
  good.CertPEM = host_cert.CertPEM;
  good.KeyPEM = host_cert.KeyPEM;
  plugintest::TLSClientResult r = TryTLS(fields[3], good);
  // The connection itself must succeed; otherwise the missing settings could come from a socket
  // nobody listens on.
  EXPECT_TRUE(r.connected);
  EXPECT_FALSE(r.got_settings);
  // Nobody can reach the controller; the host would end such a plugin.
  child->Signal(SIGKILL);
  EXPECT_TRUE(child->Wait().has_value());
}

}  // namespace
}  // namespace plugin
