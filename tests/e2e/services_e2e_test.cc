// The services of a running plugin, called over its real socket: health,
// broker, controller, the base plugin service and the driver service.
#include <gtest/gtest.h>
#include <lxc/lxccontainer.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "e2e/plugin_fixture.h"
#include "testhost/containers.h"
#include "testhost/schema.h"
#include "testhost/task.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

// Each test runs against its own plugin process: SetUp launches it, the client calls it over the
// socket, and the fixture's TearDown reads its stderr before killing what still runs.
// Configuration, tasks and signal counts therefore start fresh per test, while cases looped inside
// one test share the process and meet the state earlier cases left. Refusals are often checked
// from two sides, by the status of the refused call and by a later InspectTask, fingerprint or
// health check showing that nothing changed.
class ServicesTest : public PluginFixture {
 protected:
  void SetUp() override {
    // Has to come before Launch: it creates the scratch directory whose "tmp" is handed to the
    // plugin as TMPDIR.
    PluginFixture::SetUp();
    host_ = Launch();
    ASSERT_NE(host_, nullptr);
  }
  // Valid only once SetUp has passed. GoogleTest skips the test body after a fatal failure there,
  // so tests need no null check of host_.
  PluginClient& client() { return host_->client(); }

  // The first fingerprint of a fresh stream.
  driverpb::FingerprintResponse FirstFingerprint() {
    // Opens a new stream for each call, so the result reflects the configuration in force now and
    // not a message queued on an older stream. If nothing arrives, the test is marked failed and
    // an empty response is returned, which lets the caller carry on.
    auto stream = client().Fingerprint();
    driverpb::FingerprintResponse fp;
    EXPECT_TRUE(stream->Next(&fp)) << StatusText(stream->Finish());
    stream->Cancel();
    return fp;
  }

  // Borrowed from the fixture's hosts_, which owns the host until TearDown. Launching further
  // plugins may move the owning pointers inside that vector, but not the host itself, so this
  // pointer stays good.
  PluginHost* host_ = nullptr;
};

// liblxc's version as the fingerprint reports it.
std::string ReportedLxcVersion() {
  std::string v = lxc_get_version();
  const std::string devel = "-devel";
  // "5.0.0-devel" has 11 characters and the suffix 6, so the first 5 are kept and the result is
  // "5.0.0 (devel)". The size test comes first because the subtraction is unsigned and would wrap
  // for a version shorter than the suffix.
  if (v.size() > devel.size() && v.compare(v.size() - devel.size(), devel.size(), devel) == 0) {
    v = v.substr(0, v.size() - devel.size()) + " (devel)";
  }
  return v;
}

// The cgroup version of this machine from its cgroup files alone: a v1 node
// has the memory hierarchy's limit file (this machine does).
std::string MachineCgroupVersion() {
  // The absence of this one file is enough for "v2"; nothing specific to v2 is looked for.
  return std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes") ? "v1" : "v2";
}

TEST_F(ServicesTest, HealthKnowsThePluginAndTheServerOnly) {
  struct Case {
    const char* service;
    bool ok;
  } cases[] = {
      {"plugin", true},  {"", true},
      {"other", false},  {"corvane.tarvo.plugins.drivers.proto.Driver", false},
      {"Plugin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // Names must match exactly: "Plugin" fails on its capital alone, and the full name of the
    // driver service is unknown to the health service although the plugin serves those driver
    // calls.
    auto r = client().HealthCheck(c.service);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << StatusText(r.status);
      EXPECT_EQ(r.reply.status(), healthpb::HealthCheckResponse::SERVING);
    } else {
      EXPECT_EQ(r.code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(r.message(), "unknown service");
    }
  }
}

TEST_F(ServicesTest, BrokerStreamStaysOpenUntilShutdown) {
  // A true result means failure here, as with Configure and CheckHealth, which is why success is
  // asserted with FALSE.
  ASSERT_FALSE(host_->OpenBroker());
  brokerpb::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address(TmpDir() + "/nobody-dials-this");
  // The announced address has no listener. Sending it puts real traffic on the stream, and the
  // checks that follow show that such an entry disturbs neither the stream nor the plugin.
  EXPECT_TRUE(host_->broker()->Send(info));
  // Nothing ends the stream while the plugin serves.
  EXPECT_FALSE(host_->broker()->WaitEnded(std::chrono::seconds(2)));
  EXPECT_FALSE(host_->CheckHealth());

  common::Result<ExitStatus> exit = host_->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(exit->Success()) << exit->ToString();
  // Completes the earlier check that the stream had not ended after two seconds: together they tie
  // its end to the shutdown.
  EXPECT_TRUE(host_->broker()->WaitEnded(std::chrono::seconds(60)));
}

TEST_F(ServicesTest, PluginInfoNamesTheLxcDriver) {
  auto r = client().PluginInfo();
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_EQ(r.reply.type(), basepb::DRIVER);
  // Fatal on purpose, since the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(r.reply.plugin_api_versions_size(), 1);
  EXPECT_EQ(r.reply.plugin_api_versions(0), "v0.1.0");
  // Compared in full, so a change of the plugin's version has to be made here as well.
  EXPECT_EQ(r.reply.plugin_version(), "0.1.0-rc2");
  EXPECT_EQ(r.reply.name(), "lxc");
}

TEST_F(ServicesTest, ConfigSchemaHasTwoDefaultedBoolsAndThePath) {
  auto r = client().ConfigSchema();
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  const SpecProto& spec = r.reply.spec();
  ASSERT_TRUE(spec.has_object());
  const auto& attrs = spec.object().attributes();
  // With exactly three attributes and the three names looked up below, an added option fails the
  // test as surely as a missing one.
  ASSERT_EQ(attrs.size(), 3u);

  for (const char* key : {"enabled", "volumes_enabled"}) {
    SCOPED_TRACE(key);
    // Must be fatal: at() on a protobuf map aborts the whole test program when the key is missing,
    // instead of failing this one test.
    ASSERT_EQ(attrs.count(key), 1u);
    const SpecProto& node = attrs.at(key);
    // A defaulted option is two nodes under one: primary describes the attribute itself and the
    // inner default is a literal. The literal carries its value as the text "true", not as a bool,
    // so the comparison is between strings.
    ASSERT_TRUE(node.has_default_());
    ASSERT_TRUE(node.default_().primary().has_attr());
    EXPECT_EQ(node.default_().primary().attr().name(), key);
    EXPECT_EQ(node.default_().primary().attr().type(), "bool");
    EXPECT_FALSE(node.default_().primary().attr().required());
    ASSERT_TRUE(node.default_().default_().has_literal());
    EXPECT_EQ(node.default_().default_().literal().value(), "true");
  }
  // The exact wire bytes of the "enabled" node.
  const std::string want =
      "\x4a\x1d"
      "\x0a\x11"
      "\x1a\x0f\x0a\x07"
      "enabled"
      "\x12\x04"
      "bool"
      "\x12\x08"
      "\x52\x06\x0a\x04"
      "true";
  // The accessors used above come from the generated message code, so a renumbered field would
  // pass them unnoticed; comparing serialized bytes pins the numbers and the nesting too. The
  // expected literal is split around its words because a hex escape takes in every hex digit that
  // follows, and "enabled" and "bool" both begin with one.
  EXPECT_EQ(attrs.at("enabled").SerializeAsString(), want);

  ASSERT_EQ(attrs.count("lxc_path"), 1u);
  const SpecProto& path = attrs.at("lxc_path");
  ASSERT_TRUE(path.has_attr());
  EXPECT_EQ(path.attr().name(), "lxc_path");
  EXPECT_EQ(path.attr().type(), "string");
  EXPECT_FALSE(path.attr().required());
}

TEST_F(ServicesTest, TaskConfigSchemaHasTheFifteenOptions) {
  auto r = client().TaskConfigSchema();
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  const SpecProto& spec = r.reply.spec();
  ASSERT_TRUE(spec.has_object());
  const std::map<std::string, std::string> want = {
      {"template", "string"},   {"distro", "string"},         {"release", "string"},
      {"arch", "string"},       {"image_variant", "string"},  {"image_server", "string"},
      {"gpg_key_id", "string"}, {"gpg_key_server", "string"}, {"disable_gpg", "bool"},
      {"flush_cache", "bool"},  {"force_cache", "bool"},      {"template_args", "list(string)"},
      {"log_level", "string"},  {"verbosity", "string"},      {"volumes", "list(string)"},
  };
  const auto& attrs = spec.object().attributes();
  // Equal sizes plus the presence of each wanted key make the two key sets equal, so an option
  // added to the plugin needs a row in the table.
  ASSERT_EQ(attrs.size(), want.size());
  for (const auto& [key, type] : want) {
    SCOPED_TRACE(key);
    ASSERT_EQ(attrs.count(key), 1u);
    const SpecProto& node = attrs.at(key);
    ASSERT_TRUE(node.has_attr()) << "no default may wrap a task option";
    EXPECT_EQ(node.attr().name(), key);
    EXPECT_EQ(node.attr().type(), type);
    // The right-hand side is true for "template" alone; the other fourteen options must be
    // optional.
    EXPECT_EQ(node.attr().required(), key == "template");
  }
}

TEST_F(ServicesTest, CapabilitiesOfferSignalsExecAndImageIsolation) {
  auto r = client().Capabilities();
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_TRUE(r.reply.capabilities().send_signals());
  EXPECT_TRUE(r.reply.capabilities().exec());
  EXPECT_EQ(r.reply.capabilities().fs_isolation(), driverpb::DriverCapabilities::IMAGE);
}

TEST_F(ServicesTest, FingerprintFollowsTheConfiguration) {
  using Health = driverpb::FingerprintResponse;
  // The order of the rows matters. The first is valid only before any SetConfig has reached this
  // process, and the fourth follows one that disabled the driver: it names only volumes_enabled
  // yet expects a healthy driver, which shows that a new configuration replaces the old one and
  // takes its missing values from the defaults instead of merging.
  struct Case {
    const char* name;
    std::optional<std::string> config;  // JSON through the schema; nullopt: empty bytes
    bool configure;                     // false: no SetConfig at all
    Health::HealthState health;
    const char* description;
    bool volumes_attr;
  } cases[] = {
      {"before any SetConfig", std::nullopt, false, Health::UNDETECTED, "disabled", false},
      {"schema defaults", "{}", true, Health::HEALTHY, "ready", true},
      {"disabled, volumes by default", R"({"enabled": false})", true, Health::UNDETECTED,
       "disabled", true},
      {"volumes disabled", R"({"volumes_enabled": false})", true, Health::HEALTHY, "ready", false},
      {"empty configuration bytes", std::nullopt, true, Health::UNDETECTED, "disabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.configure && c.config) {
      ASSERT_FALSE(host_->Configure(nlohmann::json::parse(*c.config)));
    } else if (c.configure) {
      // Bypasses the schema, so no defaults are filled in. The row expects the same outcome as
      // before any SetConfig: undetected, and without the volumes attribute.
      auto r = client().SetConfig("", kPluginApiVersion);
      ASSERT_TRUE(r.ok()) << StatusText(r.status);
    }
    driverpb::FingerprintResponse fp = FirstFingerprint();
    EXPECT_EQ(fp.health(), c.health);
    EXPECT_EQ(fp.health_description(), c.description);

    std::set<std::string> keys;
    for (const auto& [k, v] : fp.attributes()) keys.insert(k);
    std::set<std::string> want_keys;
    // The driver attributes depend on health and the volumes attribute on its own setting. The row
    // of schema defaults expects four keys, the disabled driver with volumes by default just the
    // volumes key, and the first row none.
    if (c.health == Health::HEALTHY) {
      want_keys = {"driver.lxc", "driver.lxc.cgroup", "driver.lxc.version"};
    }
    if (c.volumes_attr) want_keys.insert("driver.lxc.volumes.enabled");
    // Comparing whole sets also catches attributes that should have been left out, for example the
    // version reported by a disabled driver.
    EXPECT_EQ(keys, want_keys);
    if (c.health == Health::HEALTHY) {
      EXPECT_TRUE(fp.attributes().at("driver.lxc").has_bool_val());
      EXPECT_TRUE(fp.attributes().at("driver.lxc").bool_val());
      EXPECT_EQ(fp.attributes().at("driver.lxc.version").string_val(), ReportedLxcVersion());
      EXPECT_EQ(fp.attributes().at("driver.lxc.cgroup").string_val(), MachineCgroupVersion());
    }
    if (c.volumes_attr) {
      EXPECT_TRUE(fp.attributes().at("driver.lxc.volumes.enabled").bool_val());
    }
  }
}

TEST_F(ServicesTest, SetConfigRefusesBadMsgpackAndKeepsTheConfiguration) {
  // Starts from a healthy configuration because an unconfigured plugin reports undetected;
  // otherwise the final check could not tell a kept configuration from a lost one.
  ASSERT_FALSE(host_->Configure(nlohmann::json::object()));
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"string for a bool",
       std::string("\x81\xa7"
                   "enabled"
                   "\xa4"
                   "true"),
       "Invalid single-byte value for bool"},
      {"not a map", std::string("\x01"), "only encoded map or array can be decoded into a struct"},
      {"truncated",
       std::string("\x81\xa7"
                   "ena"),
       "EOF"},
      {"number for a string",
       std::string("\x81\xa8"
                   "lxc_path"
                   "\x05"),
       "readContainerLen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().SetConfig(c.bytes, kPluginApiVersion);
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN);
    // rfind with position 0 can match only at the start, so this is a prefix test. The decoder's
    // own text is then searched for a telling part, which leaves the rest of its wording free.
    EXPECT_EQ(r.message().rfind("SetConfig failed: ", 0), 0u) << r.message();
    EXPECT_NE(r.message().find(c.error_part), std::string::npos) << r.message();
  }
  // The configuration set before the failures is still in force.
  driverpb::FingerprintResponse fp = FirstFingerprint();
  EXPECT_EQ(fp.health(), driverpb::FingerprintResponse::HEALTHY);
  // This attribute appears only while volumes are enabled, so its presence shows that the second
  // default survived too. One fingerprint after the loop covers the four refusals together.
  EXPECT_EQ(fp.attributes().count("driver.lxc.volumes.enabled"), 1u);
}

TEST_F(ServicesTest, TaskOperationsOnUnknownIds) {
  const std::string id = "no-such-task";
  const std::string not_found = "task not found for given id";
  struct Case {
    const char* method;
    grpc::Status status;
    // Points into not_found, which must therefore stay alive and unchanged until the loop below
    // has compared every case.
    const char* message;
  };
  // The calls are made while the list is being filled, one after another, and only their statuses
  // are judged later. A wrong answer from one method thus does not keep the others from being
  // tried.
  std::vector<Case> cases;
  cases.push_back(
      {"WaitTask", client().WaitTask(id, std::chrono::seconds(60)).status, not_found.c_str()});
  cases.push_back({"StopTask", client().StopTask(id, std::chrono::seconds(1), "SIGTERM").status,
                   not_found.c_str()});
  cases.push_back({"DestroyTask", client().DestroyTask(id, false).status, not_found.c_str()});
  cases.push_back({"DestroyTask force", client().DestroyTask(id, true).status, not_found.c_str()});
  cases.push_back({"InspectTask", client().InspectTask(id).status, not_found.c_str()});
  // A streaming call has no reply object to carry the error; the refusal arrives as the final
  // status from Finish.
  cases.push_back(
      {"TaskStats", client().TaskStats(id, std::chrono::seconds(1))->Finish(), not_found.c_str()});
  cases.push_back({"SignalTask", client().SignalTask(id, "SIGTERM").status, not_found.c_str()});
  driverpb::ExecTaskRequest exec;
  exec.set_task_id(id);
  exec.add_command("/bin/true");
  // Gives the request its timeout, so that the unknown id is what remains to be refused.
  SetDuration(std::chrono::seconds(1), exec.mutable_timeout());
  cases.push_back({"ExecTask", client().ExecTask(exec).status, not_found.c_str()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Errors from the driver arrive as UNKNOWN and are told apart by their text, unlike the health
    // service, which answers NOT_FOUND for a name it does not know.
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(c.status.error_message(), c.message);
  }
}

TEST_F(ServicesTest, StartTaskRefusalsLeaveNoTaskAndNoContainer) {
  // Every refusal here comes before a container is created.
  std::string lxc_path = Scratch() + "/lxc";
  std::filesystem::create_directories(lxc_path);
  ASSERT_FALSE(host_->Configure(nlohmann::json{{"lxc_path", lxc_path}}));
  // The options are encoded with the schema the plugin itself hands out, so the bytes match what
  // it expects to decode.
  auto schema = client().TaskConfigSchema();
  ASSERT_TRUE(schema.ok()) << StatusText(schema.status);

  struct Case {
    const char* name;
    nlohmann::json options;
    std::optional<std::string> raw_options;  // bytes sent instead of the encoded options
    bool without_resources;
    std::string message;
    bool message_is_prefix;
  } cases[] = {
      {"options that are not msgpack", nlohmann::json::object(), std::string("\xc1", 1), false,
       "failed to decode driver config: ", true},
      {"verbosity in capitals",
       {{"template", "busybox"}, {"verbosity", "Verbose"}},
       std::nullopt,
       false,
       "lxc driver config 'verbosity' can only be either quiet or verbose",
       false},
      {"log level not in the table",
       {{"template", "busybox"}, {"log_level", "notice"}},
       std::nullopt,
       false,
       "lxc driver config 'log_level' can only be trace, debug, info, warn or error",
       false},
      {"download template without its image",
       {{"template", "download"}},
       std::nullopt,
       false,
       "unable to create container: insufficient number of arguments were supplied",
       false},
      {"no resources",
       {{"template", "busybox"}},
       std::nullopt,
       true,
       "task resources missing: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDescription task;
    task.name = "web";
    // A new id per case gives each its own task id, allocation directory and container name, so
    // leftovers of one case cannot affect the checks of the next.
    task.alloc_id = NewUniqueId("refused");
    task.config = c.options;
    // Raw bytes, where a case has them, go out unencoded, because encoding through the schema
    // could not produce options that fail to decode. Both branches are spelled as Result so that
    // the conditional has one type.
    common::Result<std::string> bytes = c.raw_options
                                            ? common::Result<std::string>(*c.raw_options)
                                            : EncodeWithSchema(schema.reply.spec(), c.options);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    common::Result<AllocDir> dir =
        AllocDir::Create(Scratch() + "/allocs", task.alloc_id, task.name);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    const std::string id = task.alloc_id + "/web/1";
    driverpb::TaskConfig tc = BuildTaskConfig(task, id, *dir, *bytes);
    // Done on the finished message, since the task description is built the same way for each
    // case. This row's options are valid, which leaves the missing resources as the reason for the
    // refusal.
    if (c.without_resources) tc.clear_resources();

    auto r = client().StartTask(tc);
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN) << StatusText(r.status);
    if (c.message_is_prefix) {
      EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << r.message();
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_EQ(client().InspectTask(id).message(), "task not found for given id");
    // liblxc keeps a container in a directory of its name below the configured path, so a missing
    // directory means that none was created.
    EXPECT_FALSE(std::filesystem::exists(lxc_path + "/" + ContainerName(task.name, task.alloc_id)));
  }
}

TEST_F(ServicesTest, ControlBytesInMountDeviceAndVolumePathsAreRefusedBeforeAnyContainer) {
  using std::string_literals::operator""s;
  // Protobuf strings may hold NUL; liblxc would read such a mount entry cut
  // short, without its type and its "ro".
  std::string lxc_path = Scratch() + "/lxc";
  std::filesystem::create_directories(lxc_path);
  ASSERT_FALSE(host_->Configure(nlohmann::json{{"lxc_path", lxc_path}}));
  auto schema = client().TaskConfigSchema();
  ASSERT_TRUE(schema.ok()) << StatusText(schema.status);

  const std::string kControl = ": must not contain a control character";
  struct Case {
    const char* name;
    // Edits a fresh, otherwise valid description, so each case differs from an acceptable task in
    // one path only.
    std::function<void(TaskDescription*)> shape;
    std::string message;
  };
  const Case cases[] = {
      {"NUL in a read-only mount's host path",
       [](TaskDescription* t) {
         // The s suffix keeps the whole literal of 10 characters. Passed as a plain C string it
         // would end at the NUL after 7, as "/srv/da", and the case would test an ordinary path.
         // The expected message shows the byte escaped as \x00, so the error text itself stays
         // free of control characters.
         t->mounts = {{"/data", "/srv/da\0ta"s, true}};
       },
       "invalid mount host path \"/srv/da\\x00ta\"" + kControl},
      {"NUL in a mount's task path",
       [](TaskDescription* t) {
         t->mounts = {{"/da\0ta"s, "/srv", true}};
       },
       "invalid mount task path \"/da\\x00ta\"" + kControl},
      {"NUL in a device's host path",
       [](TaskDescription* t) {
         t->devices = {{"/dev/null", "/dev/null\0x"s, "r"}};
       },
       "invalid device host path \"/dev/null\\x00x\"" + kControl},
      {"line break in a device's task path",
       [](TaskDescription* t) {
         t->devices = {{"/dev/nu\nll", "/dev/null", "r"}};
       },
       "invalid device task path \"/dev/nu\\nll\"" + kControl},
      {"NUL in a volume", [](TaskDescription* t) { t->config["volumes"] = {"data:/srv/da\0ta"s}; },
       "invalid volume path \"data:/srv/da\\x00ta\"" + kControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDescription task;
    task.name = "web";
    task.alloc_id = NewUniqueId("refused");
    task.config = {{"template", "busybox"}};
    // Has to run after the template is set and before the options are encoded: the volume case
    // changes task.config, and an edit made later would not reach the bytes that are sent.
    c.shape(&task);
    common::Result<std::string> bytes = EncodeWithSchema(schema.reply.spec(), task.config);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    common::Result<AllocDir> dir =
        AllocDir::Create(Scratch() + "/allocs", task.alloc_id, task.name);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    const std::string id = task.alloc_id + "/web/1";
    auto r = client().StartTask(BuildTaskConfig(task, id, *dir, *bytes));
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN) << StatusText(r.status);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(client().InspectTask(id).message(), "task not found for given id");
    EXPECT_FALSE(std::filesystem::exists(lxc_path + "/" + ContainerName(task.name, task.alloc_id)));
  }
  EXPECT_FALSE(host_->CheckHealth());
}

TEST_F(ServicesTest, RequestsOverTheMessageLimitAreRefusedAndServingGoesOn) {
  ASSERT_FALSE(host_->Configure(nlohmann::json::object()));
  // 4194304 bytes is the most the plugin's gRPC server takes in one message.
  std::string huge(4194304 + 1024, 'x');
  // The extra 1024 bytes put the configuration alone over the limit, whatever the message around
  // it adds. RESOURCE_EXHAUSTED shows that gRPC turned the request away; bytes that reach the
  // decoder and fail there are answered with UNKNOWN.
  auto r = client().SetConfig(huge, kPluginApiVersion);
  EXPECT_EQ(r.code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << StatusText(r.status);
  // The refused configuration changed nothing.
  EXPECT_FALSE(host_->CheckHealth());
  EXPECT_EQ(FirstFingerprint().health(), driverpb::FingerprintResponse::HEALTHY);
}

TEST_F(ServicesTest, RequestsWithoutTheirDurationsFailBeforeTheDriver) {
  driverpb::StopTaskRequest stop;
  stop.set_task_id("no-such-task");
  // Uses the form that takes a ready request, because the one with separate arguments would fill
  // in a timeout.
  auto r = client().StopTask(stop);
  EXPECT_FALSE(r.ok());
  // The conversion fails first: the driver, which knows no such task, was
  // not asked.
  EXPECT_NE(r.message(), "task not found for given id");

  driverpb::TaskStatsRequest stats;
  stats.set_task_id("no-such-task");
  // Opening the stream reports nothing by itself; the failed conversion shows in the final status.
  grpc::Status st = client().TaskStats(stats)->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message().rfind("failed to parse collection interval: ", 0), 0u)
      << st.error_message();
}

TEST_F(ServicesTest, RecoverTaskRefusesUnreadableHandles) {
  struct Case {
    const char* name;
    bool with_handle;
    int version;
    std::string state;
    const char* prefix;
  } cases[] = {
      {"no handle", false, 0, "",
       "failed to decode pre09 driver handle: failed to decode 0.8 driver state: "},
      {"legacy handle that is not JSON", true, 0, "not json",
       "failed to decode pre09 driver handle: failed to decode 0.8 driver state: "},
      {"current handle that is not msgpack", true, 1, std::string("\xc1", 1),
       "failed to decode task state from handle: "},
      {"current handle that is not a record", true, 1, std::string("\x05", 1),
       "failed to decode task state from handle: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driverpb::RecoverTaskRequest req;
    req.set_task_id("t1");
    // The version selects the decoder: 0 leads to the legacy JSON record and 1 to the msgpack one.
    // A request without a handle ends in the legacy error as well, since an absent protobuf
    // message reads as version 0.
    if (c.with_handle) {
      req.mutable_handle()->set_version(c.version);
      req.mutable_handle()->mutable_config()->set_id("t1");
      req.mutable_handle()->set_driver_state(c.state);
    }
    auto r = client().RecoverTask(req);
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << r.message();
    // A failed recovery leaves no task behind.
    EXPECT_EQ(client().InspectTask("t1").message(), "task not found for given id");
  }
}

TEST_F(ServicesTest, LegacyHandleOfAVanishedContainerRecoversAsExited) {
  std::string lxc_path = Scratch() + "/lxc";
  std::filesystem::create_directories(lxc_path);
  nlohmann::json config = {{"lxc_path", lxc_path}};
  ASSERT_FALSE(host_->Configure(config));

  std::string id = NewUniqueId("legacy");
  driverpb::RecoverTaskRequest req;
  req.set_task_id(id);
  auto* handle = req.mutable_handle();
  handle->set_version(0);
  handle->mutable_config()->set_id(id);
  handle->mutable_config()->set_name("web");
  // Keys of the legacy record match regardless of case; its LxcPath is
  // not used.
  handle->set_driver_state(nlohmann::json{
      {"containername", "gone-" + id},
      {"LxcPath", "/nonexistent"},
      {"ContainerID", "x"}}.dump());
  auto r = client().RecoverTask(req);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);

  driverpb::InspectTaskResponse status;
  // The state is polled because the recovered task may not be reported as exited at once. Each
  // reply is copied out, so the last one serves both the failure text and the checks after the
  // loop.
  ASSERT_TRUE(Eventually([&] {
    auto i = client().InspectTask(id);
    status = i.reply;
    return i.ok() && i.reply.task().state() == driverpb::EXITED;
  })) << status.DebugString();
  EXPECT_EQ(status.task().id(), id);
  EXPECT_EQ(status.task().name(), "web");
  EXPECT_EQ(status.task().result().exit_code(), 0);
  // Neither the legacy record nor the task configuration sent here holds a start time, so a fixed
  // value is expected and not the moment of recovery.
  EXPECT_EQ(status.task().started_at().seconds(), -62135596800);
  EXPECT_EQ(status.task().started_at().nanos(), 0);
  EXPECT_EQ(status.driver().attributes().at("pid"), "-1");

  // Waiting on a task that has already exited must still deliver its result, with no error text.
  auto wait = client().WaitTask(id, std::chrono::seconds(120));
  ASSERT_TRUE(wait.ok()) << StatusText(wait.status);
  EXPECT_EQ(wait.reply.err(), "");
  EXPECT_EQ(wait.reply.result().exit_code(), 0);

  // No force is needed because the task has exited. Destroying it makes the plugin forget the id,
  // as the next check shows.
  ASSERT_TRUE(client().DestroyTask(id, false).ok());
  EXPECT_EQ(client().InspectTask(id).message(), "task not found for given id");
  // Nothing was made for the vanished container.
  EXPECT_FALSE(std::filesystem::exists(lxc_path + "/gone-" + id));
}

TEST_F(ServicesTest, TaskEventStreamStaysSilentUntilTheHostEndsIt) {
  std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>> events = client().TaskEvents();
  std::atomic<int> received{0};
  std::atomic<bool> ended{false};
  // Next blocks while the stream is silent, so it runs on a thread of its own and reports through
  // the two atomics, which the test can read without blocking.
  std::thread reader([&] {
    driverpb::DriverTaskEvent ev;
    while (events->Next(&ev)) ++received;
    ended = true;
  });
  // The driver makes no events of its own: a bounded look finds none and the
  // stream still open while the plugin keeps serving.
  ASSERT_FALSE(host_->CheckHealth());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(received.load(), 0);
  EXPECT_FALSE(ended.load());

  events->Cancel();
  // 600 rounds of 100 ms bound the wait at about 60 seconds. Joining right away would hang the
  // test if cancelling did not end the stream.
  for (int i = 0; i < 600 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ended.load()) << "the stream did not end when the host ended it";
  // Joined before Finish, so that the stream is no longer used by two threads.
  reader.join();
  EXPECT_EQ(events->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(received.load(), 0);
  EXPECT_FALSE(host_->CheckHealth());
}

TEST_F(ServicesTest, ShutdownEndsTheProcessAndRemovesTheSocket) {
  enum class Open { kNothing, kFingerprint, kTaskEvents };
  struct Case {
    const char* name;
    Open open;
  } cases[] = {{"idle", Open::kNothing},
               {"with a fingerprint stream open", Open::kFingerprint},
               {"with a task event stream open", Open::kTaskEvents}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shutdown ends the process, so each case needs its own plugin. The one from SetUp stays
    // untouched and is cleaned up by TearDown.
    PluginHost* host = Launch();
    ASSERT_NE(host, nullptr);
    ASSERT_FALSE(host->OpenBroker());
    std::unique_ptr<ServerStream<driverpb::FingerprintResponse>> fingerprints;
    std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>> events;
    std::thread events_reader;
    std::atomic<bool> events_ended{false};
    if (c.open == Open::kFingerprint) {
      fingerprints = host->client().Fingerprint();
      driverpb::FingerprintResponse fp;
      // Reading one message proves that the stream is really open on the plugin's side before the
      // shutdown starts.
      ASSERT_TRUE(fingerprints->Next(&fp));
    } else if (c.open == Open::kTaskEvents) {
      // No task makes events, so the reader waits until the stream ends.
      events = host->client().TaskEvents();
      events_reader = std::thread([&] {
        driverpb::DriverTaskEvent ev;
        while (events->Next(&ev)) {
        }
        events_ended = true;
      });
      // The silent stream sends nothing that would tell when it is open, so
      // give it a moment; the checks below hold whether or not it was open
      // when the shutdown came. Meanwhile it must not end by itself.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(events_ended.load());
    }
    common::Result<ExitStatus> exit = host->Shutdown();
    // The thread is joined before the result of the shutdown is asserted: a failed ASSERT returns
    // from the test, and destroying a thread that is still joinable terminates the whole program.
    if (events_reader.joinable()) {
      if (!exit.ok()) events->Cancel();  // do not wait for the stream's deadline
      events_reader.join();
      EXPECT_TRUE(events_ended.load());
      EXPECT_FALSE(events->Finish().ok());
    }
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_TRUE(exit->Success()) << exit->ToString();
    EXPECT_TRUE(host->SocketGone());
    if (fingerprints) {
      driverpb::FingerprintResponse more;
      // The fingerprint was already taken off the stream, so another message here would mean that
      // the plugin sent one more instead of just ending the stream.
      EXPECT_FALSE(fingerprints->Next(&more));
      EXPECT_FALSE(fingerprints->Finish().ok());
    }
    // A stopped plugin answers nothing.
    EXPECT_FALSE(host->client().HealthCheck("plugin").ok());
  }
}

TEST_F(ServicesTest, InterruptsAreCountedAndIgnored) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // One signal at a time: wait for its entry before sending the next.
    ASSERT_FALSE(host_->process().Signal(SIGINT));
    ASSERT_TRUE(host_->process().WaitForStderrLine(
        [n](const LogLine& l) {
          // Matching the count as well keeps an entry from an earlier round from satisfying this
          // wait.
          return l.structured && l.message == "plugin received interrupt signal, ignoring" &&
                 l.level == "debug" && l.Field("count") == std::to_string(n);
        },
        std::chrono::seconds(60)))
        << host_->process().StderrText();
  }
  // A wait of zero seconds only looks: no value means that the process is still running after
  // three interrupts.
  EXPECT_FALSE(host_->process().Wait(std::chrono::seconds(0)).has_value());
  EXPECT_FALSE(host_->CheckHealth());
}

TEST_F(ServicesTest, EveryStderrLineIsAHostLogEntry) {
  // A session that makes the plugin log on several paths.
  ASSERT_FALSE(host_->OpenBroker());
  ASSERT_FALSE(host_->Configure(nlohmann::json::object()));
  FirstFingerprint();
  (void)client().SetConfig(std::string("\x01"), kPluginApiVersion);
  (void)client().InspectTask("no-such-task");
  ASSERT_FALSE(host_->process().Signal(SIGINT));
  ASSERT_TRUE(host_->process().WaitForStderrLine(
      [](const LogLine& l) { return l.message == "plugin received interrupt signal, ignoring"; },
      std::chrono::seconds(60)));
  common::Result<ExitStatus> exit = host_->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  // The process may be gone while its last output is still being read. Waiting for the pipe to
  // close makes the list of lines below complete.
  ASSERT_TRUE(host_->process().WaitOutputClosed(std::chrono::seconds(60)));

  std::vector<LogLine> lines = host_->process().StderrLines();
  ASSERT_FALSE(lines.empty());
  bool saw_address = false;
  for (const LogLine& l : lines) {
    // Stricter than the fixture's own check at the end of the test: no plain text is excepted,
    // because this session gives the plugin no reason to write one.
    EXPECT_TRUE(l.structured) << l.plain_reason << ": " << l.raw;
    EXPECT_TRUE(l.KnownLevel()) << l.raw;
    // The stored line lacks its newline, which counts towards the agent's limit, hence the added
    // 1.
    EXPECT_LE(l.raw.size() + 1, kMaxLogLineBytes);
    EXPECT_TRUE(IsLogTimestamp(l.timestamp)) << l.raw;
    if (l.message == "plugin address") {
      saw_address = true;
      EXPECT_EQ(l.level, "debug");
      EXPECT_EQ(l.Field("network"), "unix");
      EXPECT_EQ(l.Field("address"), host_->handshake().address);
    }
  }
  // Needed because the checks on the address entry sit inside the loop and would pass silently if
  // the plugin never wrote it.
  EXPECT_TRUE(saw_address);
  // Only the handshake line went to standard output.
  EXPECT_EQ(host_->process().StdoutText(), host_->handshake_line() + "\n");
}

}  // namespace
}  // namespace e2e
