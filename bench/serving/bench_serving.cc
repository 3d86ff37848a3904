// The plugin's serving path against a bare grpc++ server, side by side in
// one run: the connection handshake (plain HTTP/2, and mutual TLS) and the
// unary round trip (a health check), each measured on the real plugin
// binary and on a bare server in this process that serves the same health
// service on a unix socket (with gRPC's own TLS for the mutual TLS rows).
// Measurements alternate between the two, so that the machine's load hits
// both alike. Prints medians, the ratios and whether each meets its goal.
//
//   bench_serving [plugin binary] [rounds]
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/health.h"
#include "plugin/mtls.h"
#include "testhost/certs.h"
#include "testhost/client.h"
#include "testhost/host.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace healthpb = grpc::health::v1;

// A server socket to reach: its path and the credentials of a client.
struct Endpoint {
  std::string path;
  std::shared_ptr<grpc::ChannelCredentials> creds;
};

// A fresh channel of its own (no subchannel shared with earlier ones), so
// that its first call makes a new connection.
std::shared_ptr<grpc::Channel> NewChannel(const Endpoint& e) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds = e.creds;
  if (creds) {
    args.SetSslTargetNameOverride("localhost");
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel("unix:" + e.path, creds, args);
}

bool Check(healthpb::Health::Stub* stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ctx.set_wait_for_ready(true);
  healthpb::HealthCheckRequest req;
  req.set_service("plugin");
  healthpb::HealthCheckResponse resp;
  return stub->Check(&ctx, req, &resp).ok();
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One new connection and its first call.
double HandshakeMicros(const Endpoint& e) {
  auto start = Clock::now();
  auto channel = NewChannel(e);
  auto stub = healthpb::Health::NewStub(channel);
  if (!Check(stub.get())) return -1;
  return MicrosSince(start);
}

int ThreadCount(pid_t pid) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// CPU time that the threads of process pid have used, in microseconds
// (the scheduler's own accounting, exact to the nanosecond).
double CpuMicros(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::FILE* f = std::fopen((e.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) total_ns += static_cast<double>(ns);
    std::fclose(f);
  }
  return total_ns / 1000;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare server: the same health service, nothing else.
struct BareServer {
  plugin::HealthServer health;
  std::unique_ptr<grpc::Server> server;
  std::string path;

  bool Start(const std::string& socket, std::shared_ptr<grpc::ServerCredentials> creds) {
    path = socket;
    health.SetServingStatus("plugin", healthpb::HealthCheckResponse::SERVING);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, std::move(creds));
    builder.RegisterService(&health);
    server = builder.BuildAndStart();
    return server != nullptr;
  }
  ~BareServer() {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

struct Row {
  std::string name;
  double plugin_us;
  double bare_us;
  double goal;
};

// Alternates f(plugin) and f(bare) rounds times; medians of each.
Row SideBySide(const std::string& name, double goal, int rounds,
               const std::function<double(bool plugin)>& f) {
  std::vector<double> p, b;
  for (int i = 0; i < rounds; ++i) {
    double x = f(true);
    double y = f(false);
    if (x >= 0) p.push_back(x);
    if (y >= 0) b.push_back(y);
  }
  return Row{name, Median(p), Median(b), goal};
}

// The mean of a burst of calls on one channel.
double UnaryMicros(healthpb::Health::Stub* stub, int calls) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!Check(stub)) return -1;
  }
  return MicrosSince(start) / calls;
}

// Prints the rows with their ratios and goals; true when every row meets
// its goal.
bool PrintRows(int rounds, const std::vector<Row>& rows) {
  std::printf("medians of %d rounds, side by side\n", rounds);
  std::printf("%-30s %12s %12s %7s %6s %6s\n", "", "plugin us", "bare us", "ratio", "goal", "");
  bool all = true;
  for (const Row& r : rows) {
    const double ratio = r.bare_us > 0 ? r.plugin_us / r.bare_us : 0;
    const bool pass = r.bare_us > 0 && ratio <= r.goal;
    all = all && pass;
    std::printf("%-30s %12.1f %12.1f %6.2fx %5.2fx %6s\n", r.name.c_str(), r.plugin_us, r.bare_us,
                ratio, r.goal, pass ? "pass" : "short");
  }
  return all;
}

// What a unary call costs the plugin in CPU, plain and over mutual TLS
// (where the relay's wait for the reply is part of it).
void PrintUnaryCpu(pid_t plain_pid, const Endpoint& plain, pid_t tls_pid, const Endpoint& tls) {
  constexpr int kCalls = 2000;
  double per_call[2] = {0, 0};
  for (int over_tls = 0; over_tls < 2; ++over_tls) {
    const pid_t pid = over_tls ? tls_pid : plain_pid;
    auto stub = healthpb::Health::NewStub(NewChannel(over_tls ? tls : plain));
    UnaryMicros(stub.get(), 100);
    const double before = CpuMicros(pid);
    UnaryMicros(stub.get(), kCalls);
    per_call[over_tls] = (CpuMicros(pid) - before) / kCalls;
  }
  std::printf("plugin CPU per unary call: %.1f us plain, %.1f us mutual TLS (%.2fx)\n", per_call[0],
              per_call[1], per_call[0] > 0 ? per_call[1] / per_call[0] : 0);
}

// Threads of the plugin: idle, with many open streams, and after they
// have ended.
void PrintThreadCounts(pid_t pid, const Endpoint& endpoint) {
  const int idle = ThreadCount(pid);
  constexpr int kStreams = 200;
  auto channel = NewChannel(endpoint);
  auto stub = testhost::driverpb::Driver::NewStub(channel);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<testhost::driverpb::DriverTaskEvent>>> streams;
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub->TaskEvents(contexts.back().get(), {}));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int open = ThreadCount(pid);
  for (auto& c : contexts) c->TryCancel();
  for (auto& r : streams) r->Finish();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int after = ThreadCount(pid);
  std::printf("plugin threads: %d idle, %d with %d open TaskEvents streams, %d after they ended\n",
              idle, open, kStreams, after);
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin_path = argc > 1 ? argv[1] : "build/main/tarvo-driver-lxc";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarvo-bench-serving-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);

  // The plugin, plain and with automatic mutual TLS.
  testhost::LaunchOptions plain_opts = testhost::DefaultLaunchOptions(plugin_path);
  plain_opts.env["TMPDIR"] = dir;
  testhost::LaunchOptions mtls_opts = plain_opts;
  mtls_opts.mtls = true;
  auto plain = testhost::PluginHost::Launch(plain_opts);
  auto mtls = testhost::PluginHost::Launch(mtls_opts);
  if (!plain.ok() || !mtls.ok()) {
    std::fprintf(stderr, "plugin launch failed: %s\n",
                 (!plain.ok() ? plain.error() : mtls.error()).message().c_str());
    return 1;
  }
  // The host opens its broker stream first, as it does.
  if ((*plain)->OpenBroker() || (*mtls)->OpenBroker()) {
    std::fprintf(stderr, "broker stream failed\n");
    return 1;
  }
  auto server_pem = testhost::DerToPem((*mtls)->handshake().server_cert_der);
  if (!server_pem.ok() || !(*mtls)->client_cert()) {
    std::fprintf(stderr, "no TLS identity\n");
    return 1;
  }
  const testhost::ClientCertificate& client = *(*mtls)->client_cert();
  Endpoint plugin_plain{(*plain)->handshake().address, nullptr};
  Endpoint plugin_tls{(*mtls)->handshake().address, testhost::TlsCredentials(*server_pem, &client)};

  // The bare servers: plain, and gRPC's TLS with a certificate of the
  // plugin's kind (ECDSA P-521) and the client certificate required.
  auto bare_cert = plugin::generateCert();
  if (!bare_cert.ok()) {
    std::fprintf(stderr, "certificate: %s\n", bare_cert.error().message().c_str());
    return 1;
  }
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = client.cert_pem;
  ssl.pem_key_cert_pairs.push_back({bare_cert->KeyPEM, bare_cert->CertPEM});
  BareServer bare_plain, bare_tls;
  if (!bare_plain.Start(dir + "/bare.sock", grpc::InsecureServerCredentials()) ||
      !bare_tls.Start(dir + "/bare-tls.sock", grpc::SslServerCredentials(ssl))) {
    std::fprintf(stderr, "bare server failed to start\n");
    return 1;
  }
  Endpoint bare_plain_ep{bare_plain.path, nullptr};
  Endpoint bare_tls_ep{bare_tls.path, testhost::TlsCredentials(bare_cert->CertPEM, &client)};

  // Warm both ends up.
  for (const Endpoint* e : {&plugin_plain, &plugin_tls, &bare_plain_ep, &bare_tls_ep}) {
    for (int i = 0; i < 10; ++i) HandshakeMicros(*e);
  }

  std::vector<Row> rows;
  rows.push_back(SideBySide("handshake, plain", 1.1, rounds, [&](bool p) {
    return HandshakeMicros(p ? plugin_plain : bare_plain_ep);
  }));
  rows.push_back(SideBySide("handshake, mutual TLS", 1.1, rounds,
                            [&](bool p) { return HandshakeMicros(p ? plugin_tls : bare_tls_ep); }));
  {
    auto pc = healthpb::Health::NewStub(NewChannel(plugin_plain));
    auto bc = healthpb::Health::NewStub(NewChannel(bare_plain_ep));
    UnaryMicros(pc.get(), 100);
    UnaryMicros(bc.get(), 100);
    rows.push_back(SideBySide("unary round trip, plain", 1.1, rounds,
                              [&](bool p) { return UnaryMicros(p ? pc.get() : bc.get(), 20); }));
  }
  {
    auto pc = healthpb::Health::NewStub(NewChannel(plugin_tls));
    auto bc = healthpb::Health::NewStub(NewChannel(bare_tls_ep));
    UnaryMicros(pc.get(), 100);
    UnaryMicros(bc.get(), 100);
    rows.push_back(SideBySide("unary round trip, mutual TLS", 1.2, rounds,
                              [&](bool p) { return UnaryMicros(p ? pc.get() : bc.get(), 20); }));
  }

  const bool all = PrintRows(rounds, rows);
  PrintUnaryCpu((*plain)->process().pid(), plugin_plain, (*mtls)->process().pid(), plugin_tls);
  PrintThreadCounts((*plain)->process().pid(), plugin_plain);

  (*plain)->Shutdown();
  (*mtls)->Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return all ? 0 : 2;
}
