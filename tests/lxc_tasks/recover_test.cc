// RecoverTask of current and legacy handles against the scripted liblxc,
// and the legacy record's JSON reader.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/state/08types.h"
#include "lxc/driver_pre09.h"
#include "lxc/exit_record.h"
#include "tests/lxc_tasks/fixture.h"

namespace lxctest {
namespace {

using support::FakeContainer;

// Adds two helpers to the shared fixture. Restarted() gives a driver that shares the simulated
// containers but starts with no tasks, so a task it reports must have come through RecoverTask.
// LegacyHandle() builds the old handle form by hand, because StartTask on the current driver
// doesn't produce it.
class RecoverTest : public DriverFixture {
 protected:
  // A second driver over the same simulated containers, as after a restart.
  std::shared_ptr<lxc::Driver> Restarted() {
    // Only api_ carries over. Configuration set on driver_ does not, so a test that depends on a
    // container directory has to call SetConfig on the new driver too.
    return lxc::NewLXCDriverWithApi(logger_, api_, "", ShortPeriods());
  }

  std::shared_ptr<drivers::TaskHandle> LegacyHandle(const std::string& id, std::string json) {
    auto handle = std::make_shared<drivers::TaskHandle>();
    // Version 0 selects the legacy path in RecoverTask: DriverState is then read as JSON text
    // instead of msgpack.
    handle->Version = 0;
    handle->Config = std::make_shared<drivers::TaskConfig>();
    handle->Config->ID = id;
    handle->Config->Name = "web";
    handle->DriverState = std::move(json);
    return handle;
  }
};

TEST_F(RecoverTest, RunningContainerIsFoundAgainWithItsStoredStartTime) {
  ChildProcess child;
  auto handle = StartWithChild(Task("t1"), child);
  ASSERT_NE(handle, nullptr);
  auto original = driver_->InspectTask("t1");
  ASSERT_TRUE(original.ok());

  // The container's init is now another process (its PID is read again).
  ChildProcess current;
  // The handle was made while the first child was init. Expecting the second child's PID below
  // therefore proves that the PID comes from the container, while the start time comes from the
  // stored handle.
  api_->Mutate("web-1b2c", [&](FakeContainer& c) { c.initPid = current.pid(); });
  auto restarted = Restarted();
  ASSERT_TRUE(restarted->RecoverTask(handle).ok());
  auto status = restarted->InspectTask("t1");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)->State, drivers::kTaskStateRunning);
  EXPECT_TRUE((*status)->StartedAt.Equal((*original)->StartedAt));
  EXPECT_EQ((*status)->DriverAttributes.at("pid"), std::to_string(current.pid()));
  EXPECT_EQ((*status)->Name, "web");

  // It is watched like a started task.
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  // The wait is registered while the process still runs, so the result must come from the watcher
  // noticing the exit, not from a task that had already finished.
  auto waited = restarted->WaitTask(ctx, "t1");
  ASSERT_TRUE(waited.ok());
  current.Kill();
  common::ChannelStatus st;
  auto result = (*waited)->Recv(&st, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value());
  // The code is 0 although the process was killed, because this test leaves no exit record. The
  // "missing" case further down expects the same.
  EXPECT_EQ((*result)->ExitCode, 0);
  cancel();
}

TEST_F(RecoverTest, AKnownTaskIdIsLeftAlone) {
  ChildProcess child;
  auto handle = StartWithChild(Task("t1"), child);
  ASSERT_NE(handle, nullptr);
  auto before = driver_->InspectTask("t1");
  // Drops the calls made while starting the task, so the check below sees only what RecoverTask
  // does. Opening the container again would show up as a kOpNew call.
  api_->ClearCalls();
  ASSERT_TRUE(driver_->RecoverTask(handle).ok());
  EXPECT_TRUE(api_->CallsOf(support::kOpNew).empty());
  auto after = driver_->InspectTask("t1");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->ExitResult.get(), (*before)->ExitResult.get()) << "the same handle";
}

TEST_F(RecoverTest, StoppedOrVanishedContainerTurnsExitedAtOnce) {
  ChildProcess child;
  auto handle = StartWithChild(Task("t1"), child);
  ASSERT_NE(handle, nullptr);
  // Both passes reuse the same handle, and the second builds on the first: the container is
  // already stopped and then also loses its definition. Each pass needs its own driver, since a
  // known task ID would be skipped.
  for (const bool vanished : {false, true}) {
    SCOPED_TRACE(vanished ? "vanished" : "stopped");
    api_->Mutate("web-1b2c", [&](FakeContainer& c) {
      c.running = false;
      if (vanished) c.defined = false;
    });
    auto restarted = Restarted();
    // Recovery succeeds even though the container is gone. The exit is reported through the task's
    // state shortly after, which is why the test polls instead of checking once.
    ASSERT_TRUE(restarted->RecoverTask(handle).ok());
    ASSERT_TRUE(WaitFor([&] {
      auto s = restarted->InspectTask("t1");
      return s.ok() && (*s)->State == drivers::kTaskStateExited;
    }));
    auto status = restarted->InspectTask("t1");
    EXPECT_EQ((*status)->ExitResult->ExitCode, 0);
    EXPECT_EQ((*status)->DriverAttributes.at("pid"), "-1");
    // Destroying without force is accepted because the task has already reached the exited state.
    EXPECT_TRUE(restarted->DestroyTask("t1", false).ok());
  }
}

TEST_F(RecoverTest, FailuresLeaveTheStoreUnchanged) {
  ChildProcess child;
  auto good = StartWithChild(Task("t1"), child);
  ASSERT_NE(good, nullptr);

  // Changes a copy, so the good handle stays usable for the later cases. The copy keeps the ID
  // "t1", which the loop looks up afterwards.
  auto withState = [&](std::string state) {
    auto h = std::make_shared<drivers::TaskHandle>(*good);
    h->DriverState = std::move(state);
    return h;
  };
  // Decodes the good state, swaps in the name and encodes it again. Everything but the name stays
  // valid, so an error can only come from the name check.
  auto withName = [&](const std::string& name) {
    lxc::TaskState state;
    EXPECT_TRUE(good->GetDriverState(&state).ok());
    state.ContainerName = name;
    auto h = std::make_shared<drivers::TaskHandle>(*good);
    EXPECT_TRUE(h->SetDriverState(state).ok());
    return h;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const drivers::TaskHandle> handle;
    std::string want;
    // Set where the message ends in text from the decoding library, which the test does not pin
    // down.
    bool prefixOnly;
  };
  // In MessagePack the byte 0xc1 is never used, so that state fails at its first byte; the hex
  // escape ends there because "g" is not a hex digit. The "nul" case passes a length of 3, since a
  // plain C string would stop at the zero byte and give the valid name "a". Legacy cases use the
  // ID "t9" and go through the same name rules as current ones.
  const std::vector<Case> cases = {
      {"no handle", nullptr, "error: handle cannot be nil", false},
      {"state not msgpack", withState("\xc1garbage"),
       "failed to decode task state from handle: ", true},
      {"empty state", withState(""), "failed to decode task state from handle: EOF", false},
      {"empty name", withName(""), "invalid container name \"\": must not be empty", false},
      {"dot", withName("."), "invalid container name \".\": must not be \".\" or \"..\"", false},
      {"dot dot", withName(".."), "invalid container name \"..\": must not be \".\" or \"..\"",
       false},
      {"slash", withName("../etc"), "invalid container name \"../etc\": must not contain \"/\"",
       false},
      {"newline", withName("a\nb"),
       "invalid container name \"a\\nb\": must not contain a control character", false},
      {"nul", withName(std::string("a\0b", 3)),
       "invalid container name \"a\\x00b\": must not contain a control character", false},
      {"legacy not JSON", LegacyHandle("t9", "not json"),
       "failed to decode pre09 driver handle: failed to decode 0.8 driver state: [json.exception.",
       true},
      {"legacy wrong type", LegacyHandle("t9", R"({"ContainerName": 5})"),
       "failed to decode pre09 driver handle: failed to decode 0.8 driver state: cannot read "
       "number into field \"ContainerName\" of type string",
       false},
      {"legacy bad name", LegacyHandle("t9", R"({"containerName": "a/b"})"),
       "invalid container name \"a/b\": must not contain \"/\"", false},
      {"legacy no name", LegacyHandle("t9", "{}"), "invalid container name \"\": must not be empty",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto restarted = Restarted();
    api_->ClearCalls();
    common::Error err = restarted->RecoverTask(tc.handle);
    if (tc.prefixOnly) {
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
      EXPECT_EQ(err.message().rfind(tc.want, 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.want);
    }
    EXPECT_FALSE(restarted->InspectTask("t1").ok());
    EXPECT_FALSE(restarted->InspectTask("t9").ok());
    // Bad input must be refused before liblxc is asked for a container, so a name such as "../etc"
    // never reaches it.
    EXPECT_TRUE(api_->CallsOf(support::kOpNew).empty());
  }

  // From here the handles themselves are valid and opening the container is what fails. Both
  // handle forms must give the same message, and neither may leave a task entry behind.
  api_->FailNewContainer();
  auto restarted = Restarted();
  EXPECT_EQ(restarted->RecoverTask(good).message(),
            "failed to create container ref: allocating the container failed");
  EXPECT_EQ(restarted->RecoverTask(LegacyHandle("t9", R"({"ContainerName":"web-1b2c"})")).message(),
            "failed to create container ref: allocating the container failed");
  EXPECT_FALSE(restarted->InspectTask("t1").ok());
  EXPECT_FALSE(restarted->InspectTask("t9").ok());
}

// A container that stopped while no plugin ran: the new driver reads how
// its init ended from the record the container's monitor left.
TEST_F(RecoverTest, StoppedContainerGivesTheRecordedExit) {
  struct Case {
    // Also part of the task ID, the container name and the directory, so the cases don't share a
    // container or a record.
    const char* alloc;
    const char* record;  // null: none
    int64_t exitCode;
    int64_t signal;
    bool oom;
  };
  // The status uses the wait(2) layout. 9 means ended by signal 9, reported as 128 + 9 = 137; 512
  // is 2 * 256, a normal exit with code 2 and no signal. In "damaged" the second line lacks its
  // number, and the whole record is dropped: the valid status 9 is not used and the result is 0,
  // as with no file.
  const Case cases[] = {
      {"killed", "wait_status 9\noom_kills 0\n", 137, 9, false},
      {"oom", "wait_status 9\noom_kills 1\n", 137, 9, true},
      {"exited", "wait_status 512\noom_kills 0\n", 2, 0, false},
      {"missing", nullptr, 0, 0, false},
      {"damaged", "wait_status 9\noom_kills\n", 0, 0, false},
  };
  lxc::Config config;
  config.Enabled = true;
  config.LXCPath = allocDir_ + "/lxc";
  SetDriverConfig(config);
  base::Config configured;
  // The restarted driver takes its configuration in packed form. It must name the same LXCPath as
  // driver_, or the record would be looked for in another directory.
  ASSERT_TRUE(base::MsgPackEncode(&configured.PluginConfig, config).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alloc);
    const std::string id = std::string("r-") + c.alloc;
    ChildProcess child;
    auto handle = StartWithChild(Task(id, "web", c.alloc), child);
    ASSERT_NE(handle, nullptr);
    // The plugin is gone; then the container stops.
    const std::string dir = config.LXCPath + "/web-" + c.alloc;
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the new driver can read it.
    if (c.record != nullptr) std::ofstream(dir + "/" + lxc::kExitRecordFile) << c.record;
    api_->Mutate("web-" + std::string(c.alloc), [](FakeContainer& fc) { fc.running = false; });

    auto restarted = Restarted();
    ASSERT_TRUE(restarted->SetConfig(configured).ok());
    ASSERT_TRUE(restarted->RecoverTask(handle).ok());
    // Kept outside the lambda so that the last status polled is still there for the checks; it
    // stays null until an inspection succeeds.
    std::shared_ptr<drivers::TaskStatus> status;
    ASSERT_TRUE(WaitFor([&] {
      auto s = restarted->InspectTask(id);
      if (s.ok()) status = *s;
      return status && status->State == drivers::kTaskStateExited;
    }));
    EXPECT_EQ(status->ExitResult->ExitCode, c.exitCode);
    EXPECT_EQ(status->ExitResult->Signal, c.signal);
    EXPECT_EQ(status->ExitResult->OOMKilled, c.oom);
  }
}

TEST_F(RecoverTest, LegacyHandleOpensItsContainerUnderTheConfiguredDirectory) {
  lxc::Config config;
  config.LXCPath = allocDir_ + "/containers";
  SetDriverConfig(config);
  ChildProcess child;
  // No driver started this container. Its state is set directly, as if an older plugin had left it
  // running.
  api_->Mutate("web-1b2c", [&](FakeContainer& c) {
    c.defined = true;
    c.running = true;
    c.initPid = child.pid();
  });
  // Keys match in any case and the last duplicate wins, so "ContainerName" overrides the earlier
  // "containername". The unknown key is skipped, nested values included.
  const std::string json = R"({
    "containerid": "abc", "IMAGE": "img",
    "containername": "ignored-earlier-key",
    "ContainerName": "web-1b2c",
    "lxcPATH": "/somewhere/else",
    "pluginconfig": {"PID": 4321, "addrnet": "unix", "AddrName": "/run/old-runner.sock"},
    "Unrelated": [1, 2, {"x": null}]
  })";
  ASSERT_TRUE(driver_->RecoverTask(LegacyHandle("legacy1", json)).ok());
  auto opened = api_->CallsOf(support::kOpNew, "web-1b2c");
  ASSERT_EQ(opened.size(), 1u);
  // The second argument is the container directory. It must be the configured one, not the
  // "lxcPATH" stored in the record.
  EXPECT_EQ(opened[0].args.at(1), config.LXCPath);

  auto status = driver_->InspectTask("legacy1");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)->State, drivers::kTaskStateRunning);
  // The JSON holds no start time, so the field stays zero instead of being filled with the time of
  // recovery.
  EXPECT_TRUE((*status)->StartedAt.IsZero());
  EXPECT_EQ((*status)->Name, "web");
  EXPECT_EQ((*status)->DriverAttributes.at("pid"), std::to_string(child.pid()));

  // The legacy path replaces an existing entry of the same ID.
  ChildProcess other;
  api_->Mutate("db-9", [&](FakeContainer& c) {
    c.defined = true;
    c.running = true;
    c.initPid = other.pid();
  });
  // Unlike a current handle, whose known ID is left alone, this one takes over the entry: the PID
  // changes from the first child's to that of "db-9".
  ASSERT_TRUE(driver_->RecoverTask(LegacyHandle("legacy1", R"({"ContainerName":"db-9"})")).ok());
  status = driver_->InspectTask("legacy1");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)->DriverAttributes.at("pid"), std::to_string(other.pid()));
}

TEST(LegacyRecord, KeysMatchRegardlessOfCase) {
  auto record = state::DecodeTaskRunnerHandle08(
      R"({"CONTAINERID":"id1","image":"busybox","cOnTaInErNaMe":"web-1b2c","LxcPath":"/var/lib/lxc",)"
      R"("PLUGINCONFIG":{"pid":77,"ADDRNET":"unix","addrname":"/run/p.sock"},"other":true})");
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->ContainerID, "id1");
  EXPECT_EQ(record->Image, "busybox");
  EXPECT_EQ(record->ContainerName, "web-1b2c");
  EXPECT_EQ(record->LxcPath, "/var/lib/lxc");
  EXPECT_EQ(record->PluginConfig.Pid, 77);
  EXPECT_EQ(record->PluginConfig.AddrNet, "unix");
  EXPECT_EQ(record->PluginConfig.AddrName, "/run/p.sock");
}

TEST(LegacyRecord, EdgeForms) {
  struct Case {
    const char* json;
    bool ok;
    std::string name;  // ContainerName when ok; the error text (or its start) otherwise
  };
  // A null, for the whole record or for one field, leaves the defaults. Pid accepts negative
  // numbers but not fractions, and 18446744073709551615 (2^64 - 1) is above the int64 maximum, so
  // it is refused instead of wrapping to -1. Field errors use the record's own spelling of the key
  // and name the JSON type found.
  const std::vector<Case> cases = {
      {"null", true, ""},
      {R"({"ContainerName":null})", true, ""},
      {R"({"containername":"a","CONTAINERNAME":"b"})", true, "b"},
      {R"({"PluginConfig":null,"ContainerName":"c"})", true, "c"},
      {R"({"PluginConfig":{"Pid":-3}})", true, ""},
      {"[]", false, "cannot read array into a task handle record"},
      {R"("text")", false, "cannot read string into a task handle record"},
      {R"({"PluginConfig":{"Pid":1.5}})", false,
       "cannot read number into field \"Pid\" of type int64"},
      {R"({"PluginConfig":{"Pid":18446744073709551615}})", false,
       "cannot read number into field \"Pid\" of type int64"},
      {R"({"PluginConfig":[]})", false,
       "cannot read array into field \"PluginConfig\" of type object"},
      {R"({"Image":true})", false, "cannot read bool into field \"Image\" of type string"},
      {"", false, "[json.exception.parse_error"},
      {R"({"ContainerName":"a")", false, "[json.exception.parse_error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto record = state::DecodeTaskRunnerHandle08(tc.json);
    // Has to be an ASSERT: the branches below read either the value or the error, and each exists
    // only when the outcome is the expected one.
    ASSERT_EQ(record.ok(), tc.ok) << (record.ok() ? "" : record.error().message());
    if (tc.ok) {
      EXPECT_EQ(record->ContainerName, tc.name);
    } else {
      EXPECT_EQ(record.error().message().rfind(tc.name, 0), 0u) << record.error().message();
    }
  }
  // The wrapper puts its own prefix before the parser's message. The legacy recovery errors tested
  // earlier carry the same text behind one more prefix.
  auto wrapped = lxc::UnmarshalPre09HandleID("{");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(
      wrapped.error().message().rfind("failed to decode 0.8 driver state: [json.exception", 0), 0u);
}

}  // namespace
}  // namespace lxctest
