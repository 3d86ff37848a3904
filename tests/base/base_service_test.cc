// Tests of the base plugin service over a real gRPC server on a unix socket,
// with a fake plugin object behind it.

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/base/base.h"
#include "plugins/base/plugin.h"
#include "plugins/base/proto/base.grpc.pb.h"
#include "plugins/shared/veskspec/spec.h"

namespace base {
namespace {

namespace pb = ::corvane::tarvo::plugins::base::proto;
using google::protobuf::util::MessageDifferencer;

// A plugin object with programmable answers that records what it was given.
class FakePlugin : public BasePlugin {
 public:
  // A programmed error wins over the tree, so a test can add one without clearing the schema.
  common::Result<veskspec::SpecPtr> ConfigSchema() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (schema_error_) return schema_error_;
    return schema_;
  }
  // Doubles as a barrier. Each caller counts itself in and waits on changed_, which gives up mu_
  // so that others can enter; the caller that reaches the wanted number releases them all. If the
  // service let in one call at a time, the wait would end after 60 seconds and the recorded peak
  // would stay at 1, so the test fails instead of hanging.
  common::Result<PluginInfoResponse> PluginInfo() override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++info_calls_;
      in_info_++;
      peak_in_info_ = std::max(peak_in_info_, in_info_);
      // With the default of 0 the first caller already satisfies this, so ordinary tests never
      // wait. After hold_info_until(4) the fourth caller inside sets it.
      if (in_info_ >= hold_until_concurrent_) released_ = true;
      changed_.notify_all();
      // Held until the wanted number of calls have been inside at once.
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      in_info_--;
      if (info_error_) return info_error_;
    }
    return info_;
  }
  // Records the configuration before answering, so a refused one is counted as well;
  // SetConfigFailures relies on that.
  common::Error SetConfig(const Config& config) override {
    std::lock_guard<std::mutex> lock(mu_);
    configs_.push_back(config);
    return set_config_error_;
  }

  // These setters take no lock, so a test calls them only while no request is running.
  void set_info(PluginInfoResponse info) { info_ = std::move(info); }
  void set_info_error(common::Error err) { info_error_ = std::move(err); }
  void set_schema(veskspec::SpecPtr spec) { schema_ = std::move(spec); }
  void set_schema_error(common::Error err) { schema_error_ = std::move(err); }
  void set_set_config_error(common::Error err) { set_config_error_ = std::move(err); }
  // Must run before the calls it is to hold. Clearing released_ arms the barrier again, since
  // nothing else resets it.
  void hold_info_until(int concurrent) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_until_concurrent_ = concurrent;
    released_ = false;
  }

  // Returns a copy made under the lock, so the caller can keep it while further calls arrive.
  std::vector<Config> configs() {
    std::lock_guard<std::mutex> lock(mu_);
    return configs_;
  }
  int info_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return info_calls_;
  }
  int peak_in_info() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_in_info_;
  }

 private:
  // Guards the counters, the barrier state and configs_, which server threads change while the
  // test thread reads them.
  std::mutex mu_;
  std::condition_variable changed_;
  PluginInfoResponse info_;
  common::Error info_error_;
  veskspec::SpecPtr schema_;
  common::Error schema_error_;
  common::Error set_config_error_;
  std::vector<Config> configs_;
  int info_calls_ = 0;
  int in_info_ = 0;
  int peak_in_info_ = 0;
  int hold_until_concurrent_ = 0;
  bool released_ = false;
};

// Only the type varies; the fixed versions and name are what the reply checks below compare with.
PluginInfoResponse Info(std::string type) {
  PluginInfoResponse info;
  info.Type = std::move(type);
  info.PluginApiVersions = {"0.1.0", "0.2.0"};
  info.PluginVersion = "1.2.3";
  info.Name = "lxc";
  return info;
}

// The pid keeps test processes running in parallel apart, the counter the fixtures within one
// process.
std::string UniqueSocketPath() {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("tarvo-base-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".sock"))
      .string();
}

// The service registered by the "base" entry, served on a fresh unix socket.
class BaseServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakePlugin>();
    fake_->set_info(Info("driver"));
    entry_ = std::make_shared<PluginBase>(fake_);
    socket_ = UniqueSocketPath();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    // Registers the service on the builder, which has to happen before BuildAndStart.
    ASSERT_TRUE(entry_->GRPCServer(nullptr, &builder).ok());
    server_ = builder.BuildAndStart();
    // BuildAndStart gives null when the server cannot start, for example when the socket cannot be
    // bound. The fatal check keeps the test body from running.
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials());
    stub_ = pb::BasePlugin::NewStub(channel_);
  }
  // GoogleTest runs this even after a fatal failure in SetUp, hence the null check. The deadline
  // cancels calls still running after 30 seconds, so a stuck handler does not block the shutdown
  // for good.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(30));
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
  }

  // Generous deadline; waits for the socket to be served.
  static void Prepare(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    // Without it a call made before the channel has connected could fail at once with UNAVAILABLE.
    context->set_wait_for_ready(true);
  }

  // A ClientContext serves a single call, so each helper makes its own. That also lets several
  // threads use these helpers at the same time.
  grpc::Status PluginInfo(pb::PluginInfoResponse* reply) {
    grpc::ClientContext context;
    Prepare(&context);
    return stub_->PluginInfo(&context, pb::PluginInfoRequest(), reply);
  }
  grpc::Status ConfigSchema(pb::ConfigSchemaResponse* reply) {
    grpc::ClientContext context;
    Prepare(&context);
    return stub_->ConfigSchema(&context, pb::ConfigSchemaRequest(), reply);
  }
  grpc::Status SetConfig(const pb::SetConfigRequest& request) {
    grpc::ClientContext context;
    Prepare(&context);
    pb::SetConfigResponse reply;
    return stub_->SetConfig(&context, request, &reply);
  }

  // Members are destroyed in reverse order, so the stub, channel and server go before the entry
  // and the plugin object they call into.
  std::shared_ptr<FakePlugin> fake_;
  std::shared_ptr<PluginBase> entry_;
  std::string socket_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::BasePlugin::Stub> stub_;
};

// Runs all rows against one server, changing only the answer of the plugin between calls.
TEST_F(BaseServiceTest, PluginInfoMapsTheKind) {
  struct Case {
    const char* name;
    std::string type;
    std::optional<common::Error> error;
    grpc::StatusCode want_code;
    std::string want_message;
    pb::PluginType want_type;
  };
  // The kind is matched exactly, so "Driver" is refused. An unknown kind fails the call instead of
  // sending a reply of type UNKNOWN, so want_type has no effect in the failing rows. The error
  // quotes the kind with escapes: a quote and a newline inside it arrive as \" and \n.
  const Case cases[] = {
      {"driver", "driver", std::nullopt, grpc::StatusCode::OK, "", pb::DRIVER},
      {"device", "device", std::nullopt, grpc::StatusCode::OK, "", pb::DEVICE},
      {"base", "base", std::nullopt, grpc::StatusCode::UNKNOWN,
       "plugin is of unknown type: \"base\"", pb::UNKNOWN},
      {"empty", "", std::nullopt, grpc::StatusCode::UNKNOWN, "plugin is of unknown type: \"\"",
       pb::UNKNOWN},
      {"capitalised", "Driver", std::nullopt, grpc::StatusCode::UNKNOWN,
       "plugin is of unknown type: \"Driver\"", pb::UNKNOWN},
      {"needs escapes", "dri\"ver\n", std::nullopt, grpc::StatusCode::UNKNOWN,
       "plugin is of unknown type: \"dri\\\"ver\\n\"", pb::UNKNOWN},
      {"plugin error passes unchanged", "driver", common::Error::Msg("info broke"),
       grpc::StatusCode::UNKNOWN, "info broke", pb::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_info(Info(c.type));
    // An absent error becomes an empty one, which also clears whatever the previous row set.
    fake_->set_info_error(c.error.value_or(common::Error()));
    pb::PluginInfoResponse reply;
    grpc::Status status = PluginInfo(&reply);
    EXPECT_EQ(status.error_code(), c.want_code);
    EXPECT_EQ(status.error_message(), c.want_message);
    if (status.ok()) {
      EXPECT_EQ(reply.type(), c.want_type);
      ASSERT_EQ(reply.plugin_api_versions_size(), 2);
      EXPECT_EQ(reply.plugin_api_versions(0), "0.1.0");
      EXPECT_EQ(reply.plugin_api_versions(1), "0.2.0");
      EXPECT_EQ(reply.plugin_version(), "1.2.3");
      EXPECT_EQ(reply.name(), "lxc");
    }
  }
}

TEST_F(BaseServiceTest, ConfigSchemaSendsTheTree) {
  veskspec::SpecPtr tree = veskspec::NewObject(
      {{"enabled", veskspec::NewDefault(veskspec::NewAttr("enabled", "bool", false),
                                        veskspec::NewLiteral("true"))},
       {"lxc_path", veskspec::NewAttr("lxc_path", "string", false)}});
  fake_->set_schema(tree);
  pb::ConfigSchemaResponse reply;
  ASSERT_TRUE(ConfigSchema(&reply).ok());
  ASSERT_TRUE(reply.has_spec());
  // Compares field by field, because equal protobuf messages need not serialize to equal bytes.
  EXPECT_TRUE(MessageDifferencer::Equals(reply.spec(), *tree));

  // The tree is still set, so this also shows that no schema is sent once the plugin reports an
  // error.
  fake_->set_schema_error(common::Error::Msg("schema broke"));
  grpc::Status status = ConfigSchema(&reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "schema broke");
}

// The service passes agent settings on only to a plugin whose reported kind is "driver", so each
// row sets the kind through PluginInfo as well as the request.
TEST_F(BaseServiceTest, SetConfigBuildsTheConfigRecord) {
  struct Case {
    const char* name;
    std::string type;
    bool with_tarvo_config;
    bool with_driver;
    std::string msgpack;
    bool want_driver;
  };
  // The length is given because the data holds a zero byte, where a plain C string would end. The
  // literal is split before "enabled" since its first letter is a hex digit and would be read as
  // part of the escape.
  const std::string bytes = std::string(
      "\x81\xa7"
      "enabled\xc3\x00\xff",
      12);
  const Case cases[] = {
      {"no agent settings", "driver", false, false, bytes, false},
      {"agent settings without driver", "driver", true, false, bytes, false},
      {"driver settings", "driver", true, true, bytes, true},
      {"empty plugin configuration", "driver", true, true, "", true},
      {"device gets no agent settings", "device", true, true, bytes, false},
      {"unknown kind gets no agent settings", "base", true, true, bytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_info(Info(c.type));
    pb::SetConfigRequest request;
    request.set_msgpack_config(c.msgpack);
    request.set_plugin_api_version("0.1.0");
    // Calling a mutable_ accessor is what makes a submessage present, so the rows without settings
    // must not touch it.
    if (c.with_tarvo_config) {
      pb::TarvoConfig* tarvo = request.mutable_tarvo_config();
      if (c.with_driver) {
        // The two ports differ so that swapping them would show in the checks below.
        tarvo->mutable_driver()->set_clientmaxport(20000);
        tarvo->mutable_driver()->set_clientminport(10000);
      }
    }
    // The fake keeps its records from row to row, so one new record is expected, not a total of
    // one.
    const size_t before = fake_->configs().size();
    grpc::Status status = SetConfig(request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<Config> configs = fake_->configs();
    ASSERT_EQ(configs.size(), before + 1);
    const Config& got = configs.back();
    EXPECT_EQ(got.ApiVersion, "0.1.0");
    EXPECT_EQ(got.PluginConfig, c.msgpack);
    // The agent record exists even when the request carried none; only its Driver is null then.
    ASSERT_NE(got.AgentConfig, nullptr);
    if (c.want_driver) {
      ASSERT_NE(got.AgentConfig->Driver, nullptr);
      EXPECT_EQ(got.AgentConfig->Driver->ClientMinPort, 10000u);
      EXPECT_EQ(got.AgentConfig->Driver->ClientMaxPort, 20000u);
    } else {
      EXPECT_EQ(got.AgentConfig->Driver, nullptr);
    }
  }
}

TEST_F(BaseServiceTest, SetConfigFailures) {
  // PluginInfo fails: its error, and SetConfig of the plugin is not called.
  fake_->set_info_error(common::Error::Msg("info broke"));
  pb::SetConfigRequest request;
  // 0xc1 is a byte msgpack never uses. The first call fails without any complaint about it, and
  // the second error comes from the fake, which does not decode.
  request.set_msgpack_config("\xc1");
  grpc::Status status = SetConfig(request);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "info broke");
  // Nothing was recorded, so the kind is asked for before the configuration is handed over.
  EXPECT_TRUE(fake_->configs().empty());

  // The plugin refuses the configuration.
  fake_->set_info_error(common::Error());
  // Unlike the error of PluginInfo, which passes unchanged, this one gains the prefix "SetConfig
  // failed: ".
  fake_->set_set_config_error(
      common::Error::Msg("only encoded map or array can be decoded into a struct"));
  status = SetConfig(request);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(),
            "SetConfig failed: only encoded map or array can be decoded into a struct");
  EXPECT_EQ(fake_->configs().size(), 1u);
}

// No lock in the service: calls reach the plugin object concurrently.
TEST_F(BaseServiceTest, CallsReachThePluginConcurrently) {
  constexpr int kCalls = 4;
  // Armed before the threads start, or the first calls would pass without waiting.
  fake_->hold_info_until(kCalls);
  std::vector<std::thread> threads;
  // Sized up front and written by index, so each thread touches only its own element and needs no
  // lock; join makes the results visible here.
  std::vector<grpc::Status> statuses(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([this, i, &statuses] {
      pb::PluginInfoResponse reply;
      statuses[i] = PluginInfo(&reply);
    });
  }
  for (auto& t : threads) t.join();
  for (const grpc::Status& s : statuses) EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(fake_->info_calls(), kCalls);
  // A peak of 4 is possible only when all four calls were inside the plugin at the same moment.
  EXPECT_EQ(fake_->peak_in_info(), kCalls);
}

// Both net/rpc entry points must refuse with an error, even for a null argument.
TEST(PluginBaseEntry, OffersGrpcOnly) {
  auto fake = std::make_shared<FakePlugin>();
  PluginBase entry(fake);
  EXPECT_TRUE(entry.IsGRPCPlugin());
  EXPECT_EQ(entry.Impl.get(), fake.get());
  EXPECT_EQ(entry.Server(nullptr).message(), "net/rpc plugin protocol not supported");
  EXPECT_EQ(entry.Client(nullptr).message(), "net/rpc plugin protocol not supported");
}

// Pins the names, field numbers and call shapes that the other end of the connection depends on. A
// change that fails here breaks compatibility even if the rest still compiles.
TEST(BaseWire, MessagesAsPublished) {
  const auto* service = pb::BasePlugin::service_full_name();
  EXPECT_STREQ(service, "corvane.tarvo.plugins.base.proto.BasePlugin");
  const google::protobuf::ServiceDescriptor* sd =
      pb::PluginInfoRequest::descriptor()->file()->FindServiceByName("BasePlugin");
  ASSERT_NE(sd, nullptr);
  for (const char* method : {"PluginInfo", "ConfigSchema", "SetConfig"}) {
    const google::protobuf::MethodDescriptor* md = sd->FindMethodByName(method);
    ASSERT_NE(md, nullptr) << method;
    EXPECT_FALSE(md->client_streaming());
    EXPECT_FALSE(md->server_streaming());
  }
  EXPECT_EQ(pb::PluginInfoRequest::descriptor()->file()->name(), "plugins/base/proto/base.proto");

  const google::protobuf::EnumDescriptor* type = pb::PluginType_descriptor();
  EXPECT_EQ(type->FindValueByName("UNKNOWN")->number(), 0);
  EXPECT_EQ(type->FindValueByName("DRIVER")->number(), 2);
  EXPECT_EQ(type->FindValueByName("DEVICE")->number(), 3);
  // Number 1 is unassigned, so the kinds go from 0 to 2.
  EXPECT_EQ(type->FindValueByNumber(1), nullptr);

  // The maximum port is field 1, the minimum field 2.
  pb::TarvoDriverConfig ports;
  ports.set_clientmaxport(20000);
  ports.set_clientminport(10000);
  std::string out;
  ASSERT_TRUE(ports.SerializeToString(&out));
  // Tag 08 is field 1 as a varint, and a0 9c 01 is 20000 in groups of seven bits, lowest first: 32
  // + 28 * 128 + 1 * 16384. Tag 10 is field 2, and 90 4e is 16 + 78 * 128 = 10000.
  EXPECT_EQ(out, std::string("\x08\xa0\x9c\x01\x10\x90\x4e", 7));
  // The generated accessors are in lower case, but lookup by name is case-sensitive and shows the
  // declared spelling.
  EXPECT_NE(pb::TarvoDriverConfig::descriptor()->FindFieldByName("ClientMaxPort"), nullptr);
  EXPECT_NE(pb::TarvoDriverConfig::descriptor()->FindFieldByName("ClientMinPort"), nullptr);

  struct Field {
    const google::protobuf::Descriptor* message;
    const char* name;
    int number;
  };
  const Field fields[] = {
      {pb::PluginInfoResponse::descriptor(), "type", 1},
      {pb::PluginInfoResponse::descriptor(), "plugin_api_versions", 2},
      {pb::PluginInfoResponse::descriptor(), "plugin_version", 3},
      {pb::PluginInfoResponse::descriptor(), "name", 4},
      {pb::ConfigSchemaResponse::descriptor(), "spec", 1},
      {pb::SetConfigRequest::descriptor(), "msgpack_config", 1},
      {pb::SetConfigRequest::descriptor(), "tarvo_config", 2},
      {pb::SetConfigRequest::descriptor(), "plugin_api_version", 3},
      {pb::TarvoConfig::descriptor(), "driver", 1},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const google::protobuf::FieldDescriptor* d = f.message->FindFieldByName(f.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->number(), f.number);
  }
  // The schema field must use the shared Spec message, not a copy of it with the same shape.
  EXPECT_EQ(
      pb::ConfigSchemaResponse::descriptor()->FindFieldByName("spec")->message_type()->full_name(),
      "corvane.tarvo.plugins.shared.veskspec.Spec");
}

}  // namespace
}  // namespace base
