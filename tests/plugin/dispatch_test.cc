// The process entry's dispatch by plugin kind (plugins::Serve), in a real
// process.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/grpc_controller.grpc.pb.h"
#include "tests/plugin/test_util.h"

namespace plugins {
namespace {

using plugintest::Child;
using TestDir = plugintest::TempDir;

constexpr char kNotAPluginText[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

std::vector<std::string> Env(const TestDir& dir, const std::string& kind, bool cookie) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.path(),
                                  "PROBE_FACTORY=" + kind};
  if (cookie) env.push_back(std::string("TARVO_PLUGIN_MAGIC_COOKIE=") + PLUGIN_COOKIE);
  return env;
}

TEST(DispatchTest, AnObjectThatIsNoDriverIsUnsupported) {
  for (const char* kind : {"null", "base"}) {
    TestDir dir;
    Child child(DISPATCH_PROBE_PATH, Env(dir, kind, true));
    auto status = child.Wait();
    ASSERT_TRUE(status.has_value()) << kind;
    EXPECT_EQ(*status, 0) << kind;
    EXPECT_EQ(child.Stdout(), "Unsupported plugin type\n") << kind;
    EXPECT_EQ(child.Stderr(), "") << kind;
    EXPECT_TRUE(dir.Entries().empty()) << kind;
  }
}

TEST(DispatchTest, ADriverIsServedAfterTheCookieCheck) {
  TestDir dir;
  Child child(DISPATCH_PROBE_PATH, Env(dir, "driver", false));
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(child.Stderr(), kNotAPluginText);
  EXPECT_EQ(child.Stdout(), "");
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(DispatchTest, ADriverHandshakesAndLogsJSONAtTraceLevel) {
  TestDir dir;
  Child child(DISPATCH_PROBE_PATH, Env(dir, "driver", true));
  auto line = child.WaitFirstStdoutLine();
  ASSERT_TRUE(line.has_value()) << child.Stderr();
  auto fields = plugintest::SplitHandshake(*line);
  ASSERT_EQ(fields.size(), 6u) << *line;
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], "2");
  EXPECT_EQ(fields[4], "grpc");

  // The root logger writes Debug entries as JSON on standard error.
  EXPECT_TRUE(child.WaitStderr([](const std::string& text) {
    for (const auto& l : plugintest::Lines(text)) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("@message", "") == "plugin address" &&
          j.value("@level", "") == "debug") {
        return true;
      }
    }
    return false;
  })) << child.Stderr();

  auto channel = grpc::CreateChannel("unix:" + fields[3], grpc::InsecureChannelCredentials());
  EXPECT_EQ(plugintest::CheckHealth(channel, "plugin").code, 0);
  // With the driver's services up and a connection open, nothing it holds
  // would reach a process that it starts.
  EXPECT_EQ(plugintest::InheritableFds(child.pid()), std::vector<std::string>{});
  auto stub = proto::GRPCController::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + plugintest::kRpcDeadline);
  proto::Empty request, reply;
  stub->Shutdown(&ctx, request, &reply);
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(dir.Entries().empty());
  for (const auto& l : plugintest::Lines(child.Stderr())) {
    EXPECT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
  }
}

}  // namespace
}  // namespace plugins
