// The connection broker over a real broker stream: the host's side is a
// gRPC client of the plugin's in-process server.
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_server.h"
#include "plugin/plain_log.h"
#include "tests/plugin/probe_service.h"
#include "tests/plugin/test_util.h"

namespace plugin {
namespace {

using plugintest::kRpcDeadline;
using plugintest::RunningServer;
using plugintest::WaitUntil;
using TestDir = plugintest::TempDir;

// The host's end of the broker stream.
class HostStream {
 public:
  // The deadline covers the whole stream, not one message, so a Read that never gets an
  // announcement fails after kRpcDeadline instead of hanging the test. With wait_for_ready the
  // call waits for the connection rather than failing while the server is still coming up.
  explicit HostStream(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(proto::GRPCBroker::NewStub(channel)) {
    ctx_.set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
    ctx_.set_wait_for_ready(true);
    stream_ = stub_->StartStream(&ctx_);
  }
  ~HostStream() { Cancel(); }

  // True means only that the message was handed to the stream. The broker may not have handled it
  // yet, so tests that need that wait on PendingCount or Dial.
  bool Send(uint32_t id, const std::string& network, const std::string& address) {
    proto::ConnInfo info;
    info.set_service_id(id);
    info.set_network(network);
    info.set_address(address);
    return stream_->Write(info);
  }
  bool Read(proto::ConnInfo* info) { return stream_->Read(info); }
  // The cancel goes first because Finish blocks until the call has ended, and nothing else here
  // ends it. done_ keeps Finish to one call when a test cancels and the destructor follows.
  void Cancel() {
    if (done_) return;
    done_ = true;
    ctx_.TryCancel();
    stream_->Finish();
  }

 private:
  std::unique_ptr<proto::GRPCBroker::Stub> stub_;
  grpc::ClientContext ctx_;
  // Declared after ctx_ so that it is destroyed first: a gRPC context must outlive the call made
  // with it.
  std::unique_ptr<grpc::ClientReaderWriter<proto::ConnInfo, proto::ConnInfo>> stream_;
  bool done_ = false;
};

// Proves that a channel leads to a server with the probe service: a gRPC server without it answers
// UNIMPLEMENTED. Waiting for readiness also covers a server that is not serving yet.
grpc::Status Echo(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = probe::Probe::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  ctx.set_wait_for_ready(true);
  probe::Blob request, reply;
  return stub->Echo(&ctx, request, &reply);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accept makes its listeners in the temporary directory.
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }

  std::unique_ptr<RunningServer> Start(BrokerOptions options, PluginSet plugins = {}) {
    auto rs = std::make_unique<RunningServer>(dir_.path(), [&](GRPCServer& s) {
      s.broker_options = options;
      s.Plugins = plugins;
    });
    // EXPECT, not ASSERT, because the ASSERT macros return without a value and this function has
    // one to return.
    EXPECT_TRUE(rs->init_error.ok()) << rs->init_error.message();
    return rs;
  }

  // Limits far longer than a test should take, so neither an expiry nor a dial timeout interferes.
  // Tests about those limits shorten the one they need.
  static BrokerOptions LongTimes() {
    BrokerOptions options;
    options.PendingExpiry = std::chrono::hours(1);
    options.DialTimeout = std::chrono::seconds(90);
    return options;
  }

  TestDir dir_;
};

TEST(BrokerIdTest, NextIdCountsFromOne) {
  auto broker = GRPCBroker::New(std::make_shared<gRPCBrokerServer>(), nullptr);
  EXPECT_EQ(broker->NextId(), 1u);
  EXPECT_EQ(broker->NextId(), 2u);
  EXPECT_EQ(broker->NextId(), 3u);
}

TEST_F(BrokerTest, AcceptAnnouncesAFreshListenerToTheHost) {
  auto rs = Start(LongTimes());
  HostStream host(rs->Channel());
  common::Result<ListenerPtr> accepted = common::Error::Msg("not yet");
  // Accept runs on its own thread so that this one can already be reading the announcement. The
  // join below orders the write to accepted before its first use, so no lock is needed.
  std::thread accepting([&] { accepted = rs->server.broker()->Accept(7); });
  proto::ConnInfo info;
  ASSERT_TRUE(host.Read(&info));
  accepting.join();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(info.service_id(), 7u);
  EXPECT_EQ(info.network(), "unix");
  EXPECT_EQ(info.address(), (*accepted)->Address());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(info.address().rfind(dir_.path() + "/plugin", 0), 0u);
  EXPECT_TRUE(plugintest::IsSocket(info.address()));
  EXPECT_TRUE((*accepted)->Close().ok());
  EXPECT_FALSE(plugintest::Exists(info.address()));
}

TEST_F(BrokerTest, DialReachesWhatTheHostAnnouncedOverUnixAndTCP) {
  auto rs = Start(LongTimes());
  auto target = Start(LongTimes(), {{"probe", std::make_shared<plugintest::ProbeEntry>()}});

  plugintest::ProbeService tcp_service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 asks the system for a free port, and BuildAndStart stores the chosen one in port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&tcp_service);
  auto tcp_server = builder.BuildAndStart();
  ASSERT_TRUE(tcp_server);
  ASSERT_GT(port, 0);

  HostStream host(rs->Channel());
  ASSERT_TRUE(host.Send(3, "unix", target->path()));
  ASSERT_TRUE(host.Send(4, "tcp", "127.0.0.1:" + std::to_string(port)));
  for (uint32_t id : {3u, 4u}) {
    auto channel = rs->server.broker()->Dial(id);
    ASSERT_TRUE(channel.ok()) << channel.error().message();
    grpc::Status status = Echo(*channel);
    EXPECT_TRUE(status.ok()) << id << ": " << status.error_message();
  }
  // A deadline of now cancels any call still open instead of waiting for it.
  tcp_server->Shutdown(std::chrono::system_clock::now());
}

TEST_F(BrokerTest, DialRefusesAnUnknownNetwork) {
  auto rs = Start(LongTimes());
  HostStream host(rs->Channel());
  ASSERT_TRUE(host.Send(5, "udp", "somewhere:1"));
  auto channel = rs->server.broker()->Dial(5);
  ASSERT_FALSE(channel.ok());
  // The message quotes the announced address, not the network name that was refused.
  EXPECT_EQ(channel.error().message(), "Unknown address type: somewhere:1");
}

TEST_F(BrokerTest, DialWithoutInfoTimesOut) {
  BrokerOptions options = LongTimes();
  // Nothing ever announces id 42, so Dial runs for its full timeout, cut here from 90 seconds to
  // 100 ms.
  options.DialTimeout = std::chrono::milliseconds(100);
  auto rs = Start(options);
  HostStream host(rs->Channel());
  auto channel = rs->server.broker()->Dial(42);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().message(), "timeout waiting for connection info");
}

TEST_F(BrokerTest, AnUnclaimedInfoIsDroppedAfterTheExpiry) {
  std::mutex mu;
  std::set<uint32_t> expired;
  BrokerOptions options;
  options.PendingExpiry = std::chrono::milliseconds(100);
  options.DialTimeout = std::chrono::milliseconds(100);
  // The lock is needed because the callback can run on a broker thread while the test polls the
  // set. Both captured objects are declared before the server, so they outlive it.
  options.OnExpired = [&](uint32_t id) {
    std::lock_guard<std::mutex> lock(mu);
    expired.insert(id);
  };
  auto rs = Start(options);
  HostStream host(rs->Channel());
  ASSERT_TRUE(host.Send(9, "unix", "/nowhere"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return expired.count(9) == 1;
  }));
  // Read once, without polling: the slot has to be free by the time OnExpired reports the id.
  EXPECT_EQ(rs->server.broker()->PendingCount(), 0u);
  auto channel = rs->server.broker()->Dial(9);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().message(), "timeout waiting for connection info");
}

// Linux lists one directory per live thread under /proc/self/task, so the entries are the count.
int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Unclaimed infos wait in their slots, and expire, without a thread each.
TEST_F(BrokerTest, WaitingInfosHoldNoThreadEach) {
  std::mutex mu;
  std::set<uint32_t> expired;
  BrokerOptions options = LongTimes();
  // Has to be long enough for all 50 infos to be waiting at once, yet short enough for the test to
  // sit through their expiry.
  options.PendingExpiry = std::chrono::seconds(2);
  options.OnExpired = [&](uint32_t id) {
    std::lock_guard<std::mutex> lock(mu);
    expired.insert(id);
  };
  auto rs = Start(options);
  HostStream host(rs->Channel());
  ASSERT_TRUE(host.Send(100, "unix", "/nowhere"));
  ASSERT_TRUE(WaitUntil([&] { return rs->server.broker()->PendingCount() == 1; }));
  // Taken with one info already waiting, so threads started for the stream and the first expiry
  // are in the baseline.
  const int before = ThreadCount();
  for (uint32_t id = 101; id < 150; ++id) ASSERT_TRUE(host.Send(id, "unix", "/nowhere"));
  ASSERT_TRUE(WaitUntil([&] { return rs->server.broker()->PendingCount() == 50; }));
  // Ids 101 to 149 add 49 infos. A thread for each would exceed the baseline by about 49, while
  // the margin of 4 leaves room for threads gRPC starts itself.
  EXPECT_LE(ThreadCount(), before + 4);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return expired.size() == 50;
  }));
  EXPECT_EQ(rs->server.broker()->PendingCount(), 0u);
}

TEST_F(BrokerTest, ASecondInfoForAWaitingIdIsDropped) {
  auto rs = Start(LongTimes());
  auto with_probe = Start(LongTimes(), {{"probe", std::make_shared<plugintest::ProbeEntry>()}});
  auto without_probe = Start(LongTimes());
  HostStream host(rs->Channel());
  ASSERT_TRUE(host.Send(11, "unix", with_probe->path()));
  ASSERT_TRUE(host.Send(11, "unix", without_probe->path()));
  // The stream is ordered and the dispatcher sequential: once this info is
  // in, both earlier ones have been handled.
  ASSERT_TRUE(host.Send(12, "unix", without_probe->path()));
  ASSERT_TRUE(rs->server.broker()->Dial(12).ok());

  auto channel = rs->server.broker()->Dial(11);
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  // Only the first announced server has the probe service, so a successful Echo shows that the
  // second info did not replace the first.
  grpc::Status status = Echo(*channel);
  EXPECT_TRUE(status.ok()) << "reached the second announcement: " << status.error_message();
}

TEST_F(BrokerTest, TheEndOfTheHostsStreamClosesTheBroker) {
  auto rs = Start(LongTimes());
  auto host = std::make_unique<HostStream>(rs->Channel());
  ASSERT_TRUE(host->Send(1, "unix", "/nowhere"));
  // Shows that the broker is reading this stream before it is cancelled; otherwise the cancel
  // could come before the plugin's end has seen the stream at all.
  ASSERT_TRUE(WaitUntil([&] { return rs->server.broker()->PendingCount() == 1; }));
  host->Cancel();
  // Until the plugin's end has seen the end, an Accept may still go out.
  common::Error last;
  EXPECT_TRUE(WaitUntil([&] {
    auto accepted = rs->server.broker()->Accept(2);
    // A listener accepted too early is closed at once, so its socket file does not count in the
    // directory check at the end.
    if (accepted.ok()) {
      (*accepted)->Close();
      return false;
    }
    last = accepted.error();
    return last.message() == "broker closed";
  })) << last.message();
  // Only the server's own socket is left: a failed Accept removes its file.
  EXPECT_EQ(dir_.Entries().size(), 1u);
}

TEST_F(BrokerTest, CloseMakesTheBrokerRefuseAndLeavesNoSocket) {
  auto rs = Start(LongTimes());
  ASSERT_TRUE(rs->server.broker()->Close().ok());
  auto accepted = rs->server.broker()->Accept(1);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().message(), "broker closed");
  // The one entry is the server's own socket, so the refused Accept left no file.
  EXPECT_EQ(dir_.Entries().size(), 1u);
}

TEST_F(BrokerTest, AcceptAndServeServesUntilTheBrokerCloses) {
  auto rs = Start(LongTimes());
  HostStream host(rs->Channel());
  plugintest::ProbeService service;
  std::atomic<bool> returned{false};
  // AcceptAndServe blocks until the broker closes, hence the thread. The atomic flag lets the test
  // see its return before joining.
  std::thread serving([&] {
    rs->server.broker()->AcceptAndServe(21, [&] {
      auto builder = std::make_unique<grpc::ServerBuilder>();
      builder->RegisterService(&service);
      return builder;
    });
    returned = true;
  });
  proto::ConnInfo info;
  ASSERT_TRUE(host.Read(&info));
  EXPECT_EQ(info.service_id(), 21u);
  grpc::Status status =
      Echo(grpc::CreateChannel("unix:" + info.address(), grpc::InsecureChannelCredentials()));
  EXPECT_TRUE(status.ok()) << status.error_message();

  rs->server.broker()->Close();
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  serving.join();
  EXPECT_FALSE(plugintest::Exists(info.address()));
}

TEST_F(BrokerTest, AcceptAndServeWritesAFailureToThePlainLog) {
  int fds[2];
  // Non-blocking, so that a missing log line makes read fail at once instead of hanging the test.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  SetPlainLogFd(fds[1]);
  auto rs = Start(LongTimes());
  rs->server.broker()->Close();
  bool factory_called = false;
  rs->server.broker()->AcceptAndServe(22, [&] {
    factory_called = true;
    return std::make_unique<grpc::ServerBuilder>();
  });
  // Accept fails first on the closed broker, so no server builder is asked for.
  EXPECT_FALSE(factory_called);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof(buf));
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  // regex_match must cover the whole text, so this also checks that exactly one line was written,
  // newline included.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERR\] plugin: plugin acceptAndServe error: broker closed\n)")))
      << line;
  EXPECT_EQ(dir_.Entries().size(), 1u);
  close(fds[0]);
}

}  // namespace
}  // namespace plugin
