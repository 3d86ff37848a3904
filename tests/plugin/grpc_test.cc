// The gRPC service host in-process over its real socket: health, entry
// registration, the controller's shutdown, message limits.
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_server.h"
#include "tests/plugin/probe_service.h"
#include "tests/plugin/test_util.h"

namespace plugin {
namespace {

using plugintest::CheckHealth;
using plugintest::kRpcDeadline;
using plugintest::RunningServer;
using plugintest::WaitUntil;
using TestDir = plugintest::TempDir;

std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  ctx->set_wait_for_ready(true);
  return ctx;
}

grpc::Status Echo(const std::shared_ptr<grpc::Channel>& channel, size_t bytes) {
  auto stub = probe::Probe::NewStub(channel);
  auto ctx = Ctx();
  probe::Blob request, reply;
  request.set_data(std::string(bytes, 'x'));
  grpc::Status status = stub->Echo(ctx.get(), request, &reply);
  if (status.ok() && reply.data() != request.data()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "wrong echo");
  }
  return status;
}

void CallShutdown(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = proto::GRPCController::NewStub(channel);
  auto ctx = Ctx();
  proto::Empty request, reply;
  // The stop may cut the reply off: the outcome is checked on the server.
  stub->Shutdown(ctx.get(), request, &reply);
}

TEST(HealthTest, PluginAndEmptyNameServeOthersAreUnknown) {
  TestDir dir;
  RunningServer rs(dir.path());
  ASSERT_TRUE(rs.init_error.ok()) << rs.init_error.message();
  auto channel = rs.Channel();
  struct Case {
    std::string service;
    int code;
    std::string message;
    int status;
  } cases[] = {
      {"plugin", 0, "", grpc::health::v1::HealthCheckResponse::SERVING},
      {"", 0, "", grpc::health::v1::HealthCheckResponse::SERVING},
      {"driver", grpc::StatusCode::NOT_FOUND, "unknown service", -1},
      {"Plugin", grpc::StatusCode::NOT_FOUND, "unknown service", -1},
  };
  for (const auto& c : cases) {
    auto answer = CheckHealth(channel, c.service);
    EXPECT_EQ(answer.code, c.code) << c.service;
    EXPECT_EQ(answer.message, c.message) << c.service;
    EXPECT_EQ(answer.status, c.status) << c.service;
  }
}

TEST(HealthTest, StatusTableTakesNewNames) {
  HealthServer health;
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  request.set_service("extra");
  EXPECT_EQ(health.Check(nullptr, &request, &response).error_code(), grpc::StatusCode::NOT_FOUND);
  health.SetServingStatus("extra", grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(health.Check(nullptr, &request, &response).ok());
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
}

TEST(GRPCServerTest, RegistersTheEntriesServices) {
  TestDir dir;
  auto entry = std::make_shared<plugintest::ProbeEntry>();
  RunningServer rs(dir.path(), [&](GRPCServer& s) { s.Plugins = {{"probe", entry}}; });
  ASSERT_TRUE(rs.init_error.ok()) << rs.init_error.message();
  grpc::Status status = Echo(rs.Channel(), 10);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST(GRPCServerTest, InitNamesTheEntryThatCannotServe) {
  struct Case {
    std::string name;
    std::shared_ptr<Plugin> entry;
    std::string want;
  } cases[] = {
      {"legacy", std::make_shared<plugintest::LegacyEntry>(),
       "\"legacy\" is not a GRPC-compatible plugin"},
      {"we\"ird\n", std::make_shared<plugintest::LegacyEntry>(),
       "\"we\\\"ird\\n\" is not a GRPC-compatible plugin"},
      {"driver", std::make_shared<plugintest::FailingEntry>("boom"),
       "error registering \"driver\": boom"},
  };
  for (const auto& c : cases) {
    GRPCServer server;
    server.logger = logging::Discard();
    server.Plugins = {{"a-good-one", std::make_shared<plugintest::ProbeEntry>()},
                      {c.name, c.entry}};
    common::Error err = server.Init();
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

// A listener whose descriptor is a pipe: once the pipe is readable, accept
// fails for good (no real socket gives such a failure on demand).
class BrokenListener : public Listener {
 public:
  BrokenListener() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd_ = fds[0];
    wr_ = fds[1];
  }
  ~BrokenListener() override {
    close(rd_);
    close(wr_);
  }
  void Break() { EXPECT_EQ(write(wr_, "x", 1), 1); }
  int Fd() const override { return rd_; }
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return "/broken"; }
  common::Error Close() override { return {}; }

 private:
  int rd_ = -1, wr_ = -1;
};

TEST(GRPCServerTest, AListenerFailureEndsServingWithAnErrorEntry) {
  auto output = std::make_shared<logging::StringOutput>();
  logging::LoggerOptions options;
  options.level = logging::Level::Trace;
  options.JSONFormat = true;
  options.output = output;
  GRPCServer server;
  server.logger = logging::New(options);
  ASSERT_TRUE(server.Init().ok());
  auto listener = std::make_shared<BrokenListener>();
  std::thread serving([&] { server.Serve(listener); });
  listener->Break();
  EXPECT_TRUE(WaitUntil([&] { return server.DoneCh()->Done(); }));
  serving.join();
  bool logged = false;
  for (const auto& line : output->Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("@message", "") == "grpc server") {
      logged = j.value("@level", "") == "error" &&
               j.value("error", "").find("accept unix /broken") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged) << output->Contents();
}

TEST(GRPCServerTest, ConfigNamesNoStreamAddresses) {
  GRPCServer server;
  EXPECT_EQ(server.Config(), "{\"stdout_addr\":\"\",\"stderr_addr\":\"\"}\n");
}

TEST(GRPCServerTest, RequestsAboveFourMebibytesAreRefused) {
  TestDir dir;
  auto entry = std::make_shared<plugintest::ProbeEntry>();
  RunningServer rs(dir.path(), [&](GRPCServer& s) { s.Plugins = {{"probe", entry}}; });
  ASSERT_TRUE(rs.init_error.ok());
  auto channel = rs.Channel();
  EXPECT_TRUE(Echo(channel, 4194304 - 64).ok());
  EXPECT_EQ(Echo(channel, 4194304 + 1).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(ControllerTest, ShutdownStopsServingAndDeletesTheSocketFile) {
  TestDir dir;
  RunningServer rs(dir.path());
  ASSERT_TRUE(rs.init_error.ok());
  const std::string path = rs.path();
  auto channel = rs.Channel();
  ASSERT_EQ(CheckHealth(channel, "plugin").code, 0);
  CallShutdown(channel);
  EXPECT_TRUE(WaitUntil([&] { return rs.Done(); }));
  EXPECT_FALSE(plugintest::Exists(path));
  // A new client finds nobody.
  auto fresh = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(fresh);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  EXPECT_EQ(stub->Check(&ctx, request, &response).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(ControllerTest, ShutdownEndsAnOpenBrokerStream) {
  TestDir dir;
  RunningServer rs(dir.path(),
                   [](GRPCServer& s) { s.broker_options.PendingExpiry = std::chrono::hours(1); });
  ASSERT_TRUE(rs.init_error.ok());
  auto channel = rs.Channel();
  auto broker = proto::GRPCBroker::NewStub(channel);
  auto ctx = Ctx();
  auto stream = broker->StartStream(ctx.get());
  proto::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("nowhere");
  ASSERT_TRUE(stream->Write(info));
  // The info went through the stream to the broker's dispatcher.
  ASSERT_TRUE(WaitUntil([&] { return rs.server.broker()->PendingCount() == 1; }));

  CallShutdown(rs.Channel());
  EXPECT_TRUE(WaitUntil([&] { return rs.Done(); }));
  EXPECT_FALSE(plugintest::Exists(rs.path()));
  // The stream ends (its call was cancelled by the stop).
  proto::ConnInfo got;
  EXPECT_FALSE(stream->Read(&got));
  EXPECT_FALSE(stream->Finish().ok());
}

TEST(ControllerTest, CallsThatIgnoreTheStopLeaveAfterTheGrace) {
  TestDir dir;
  auto entry = std::make_shared<plugintest::ProbeEntry>();
  std::atomic<bool> stuck{false};
  std::atomic<bool> file_gone_when_stuck{false};
  std::string path;
  RunningServer rs(dir.path(), [&](GRPCServer& s) {
    s.Plugins = {{"probe", entry}};
    s.StopGrace = std::chrono::milliseconds(200);
    s.OnStuck = [&] {
      file_gone_when_stuck = !plugintest::Exists(path);
      stuck = true;
    };
  });
  ASSERT_TRUE(rs.init_error.ok());
  path = rs.path();
  auto channel = rs.Channel();
  std::thread hanging([&] {
    auto stub = probe::Probe::NewStub(channel);
    auto ctx = Ctx();
    probe::Blob request, reply;
    stub->Hang(ctx.get(), request, &reply);
  });
  ASSERT_TRUE(WaitUntil([&] { return entry->service->hanging() == 1; }));
  CallShutdown(rs.Channel());
  EXPECT_TRUE(WaitUntil([&] { return stuck.load(); }));
  EXPECT_TRUE(file_gone_when_stuck.load());
  EXPECT_FALSE(rs.Done());
  // Once the call returns, the stop completes.
  entry->service->Release();
  EXPECT_TRUE(WaitUntil([&] { return rs.Done(); }));
  hanging.join();
}

}  // namespace
}  // namespace plugin
