// StartTask against the scripted liblxc: every failing step with its text
// and the cleanup it runs, the limits, the handle and its driver state.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lxc/config.h"
#include "lxc/handle.h"
#include "tests/lxc_tasks/fixture.h"

namespace lxctest {
namespace {

using support::FakeApi;
using support::FakeContainer;

// Scripts the fake liblxc to refuse a step, runs StartTask on a prepared task and checks what is
// left behind: the returned text, the recorded operations, the container's state, the task events
// and the log lines. Most tests use the driver and the fake of DriverFixture; the large table
// builds both anew per row, because its rows also need a cgroup tree of their own. OpsAfterCreate
// and LifeCycle are chained to reduce the recorded history to the starts, stops and destroys that
// show the cleanup. A script has to be in place before StartTask is called, since the failing
// steps run inside that call.
class StartTest : public DriverFixture {};

// The operations run on the container after create, in order.
std::vector<std::string> OpsAfterCreate(const FakeApi& api, const std::string& name) {
  // The flag is tested before it is set, so the first create is left out itself: a history of
  // create, start, destroy gives start, destroy. Without a create the result is empty, so an empty
  // list does not tell whether the create succeeded.
  std::vector<std::string> ops = api.Ops(name);
  std::vector<std::string> out;
  bool seen = false;
  for (const auto& op : ops) {
    if (seen) out.push_back(op);
    if (op == support::kOpCreate) seen = true;
  }
  return out;
}

// Keeps only the life-cycle operations (start, stop, shutdown, destroy).
std::vector<std::string> LifeCycle(const std::vector<std::string>& ops) {
  // Order and repeats are kept, so a second destroy, or a stop that follows the destroy, shows up
  // as a difference. Configuration and cgroup operations drop out, which keeps the expected lists
  // independent of how many items the driver sets.
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (op == support::kOpStart || op == support::kOpStop || op == support::kOpShutdown ||
        op == support::kOpDestroy) {
      out.push_back(op);
    }
  }
  return out;
}

// One row of the failure table. The script is applied to a fresh fake before the start; the
// remaining fields say what must be seen once StartTask has returned its error.
struct StartFailureCase {
  const char* name;
  std::function<void(FakeApi&)> script;
  // An empty text selects a looser check of the beginning and the end of the message, for the row
  // whose message contains a directory that changes from run to run.
  std::string wantError;  // the whole text
  // The life-cycle operations after create; absent when create never ran
  // or failed.
  std::vector<std::string> cleanup;
  // True just for the row in which the container existed before the start: a failed start must not
  // destroy a container it did not create.
  bool definedAfter;
  // False in every row, also in the one where the container runs although its start reported
  // failure, because the cleanup has to stop it.
  bool runningAfter;
  // The task events before the one with the failure's text.
  std::vector<std::string> progress;
};

// These four lists grow by one message at a time, following the order of the steps. A row picks
// the list that ends with the last step it got through; "<d>" is what WithoutDuration leaves in
// place of a measured time.
const std::vector<std::string> kUntilCreate = {"Creating container from template busybox"};
const std::vector<std::string> kUntilCreated = {"Creating container from template busybox",
                                                "Container created in <d>"};
const std::vector<std::string> kUntilStart = {"Creating container from template busybox",
                                              "Container created in <d>", "Starting container"};
const std::vector<std::string> kUntilStarted = {"Creating container from template busybox",
                                                "Container created in <d>", "Starting container",
                                                "Container started in <d>"};

TEST_F(StartTest, FailingStepsReturnTheirTextAndCleanUpAsFarAsTheyGot) {
  // The container's name is the task's name and its allocation ID joined by a hyphen, here the
  // "web" and "1b2c" that Task("t1") comes with.
  const std::string container = "web-1b2c";
  // The rows follow the order of the steps, so the expected cleanup grows down the table: nothing
  // while create has not succeeded, a destroy once it has, and a stop before the destroy once the
  // container runs.
  const std::vector<StartFailureCase> cases = {
      {"create refused by liblxc",
       [](FakeApi& api) { api.Fail(support::kOpCreate); },
       "unable to create container: creating the container failed",
       {},
       false,
       false,
       kUntilCreate},
      {"container already defined",
       [&](FakeApi& api) { api.Mutate(container, [](FakeContainer& c) { c.defined = true; }); },
       "unable to create container: container already defined: \"web-1b2c\"",
       {},
       true,
       false,
       kUntilCreate},
      {"network type refused",
       [](FakeApi& api) {
         // The item has an older and a newer spelling in liblxc. Both are refused, so the row
         // fails whichever of them the driver writes.
         api.RefuseConfigKey("lxc.network.type");
         api.RefuseConfigKey("lxc.net.0.type");
       },
       "error setting network type configuration: setting config item for the container failed",
       {support::kOpDestroy},
       false,
       false,
       kUntilCreated},
      {"terminal count refused",
       [](FakeApi& api) { api.RefuseConfigKey("lxc.tty.max"); },
       "error setting the terminal count: setting config item for the container failed",
       {support::kOpDestroy},
       false,
       false,
       kUntilCreated},
      {"bind mount refused",
       [](FakeApi& api) { api.RefuseConfigKey("lxc.mount.entry"); },
       "",
       {support::kOpDestroy},
       false,
       false,
       kUntilCreated},
      {"environment refused",
       [](FakeApi& api) { api.RefuseConfigKey("lxc.environment"); },
       "error setting environment variable \"K\": setting config item for the container failed",
       {support::kOpDestroy},
       false,
       false,
       kUntilCreated},
      {"start refused",
       [](FakeApi& api) { api.Fail(support::kOpStart); },
       "unable to start container: starting the container failed",
       {support::kOpStart, support::kOpDestroy},
       false,
       false,
       kUntilStart},
      {"start reported failed, container running all the same",
       [](FakeApi& api) {
         // The handler brings the container up and then answers false. The cleanup must therefore
         // go by the container's state and not by the result of the start: this row expects a stop
         // before the destroy, while the plainly refused start above goes straight to the destroy.
         api.On(support::kOpStart,
                [](FakeContainer& c, const std::vector<std::string>&) -> std::optional<bool> {
                  c.running = true;
                  c.initPid = 1;
                  return false;
                });
       },
       "unable to start container: starting the container failed",
       {support::kOpStart, support::kOpStop, support::kOpDestroy},
       false,
       false,
       kUntilStart},
      {"memory limit refused",
       [](FakeApi& api) { api.RefuseCgroupKey("memory.limit_in_bytes"); },
       "unable to set memory limits: setting memory limit for the container failed",
       {support::kOpStart, support::kOpStop, support::kOpDestroy},
       false,
       false,
       kUntilStarted},
      {"cpu shares refused",
       [](FakeApi& api) { api.RefuseCgroupKey("cpu.shares"); },
       "unable to set cpu shares: setting cgroup item for the container failed",
       {support::kOpStart, support::kOpStop, support::kOpDestroy},
       false,
       false,
       kUntilStarted},
  };
  // Empty cgroups an earlier container of the same name left behind: a
  // cleanup that destroys the container removes them too, so that the next
  // container of that name gets its own; one that destroys nothing (the
  // container may be another's) leaves them alone.
  const std::vector<std::string> leftovers = {"lxc.payload." + container,
                                              "memory/lxc.monitor." + container};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Tree, fake, log and driver are new for each row, so that refusals, events and log lines of
    // one row cannot reach the next, although all rows use the same task ID and container name.
    const std::string cgroupTree = MakeTempDir();
    // With an empty path the directories below would be created directly under the root of the
    // file system.
    ASSERT_FALSE(cgroupTree.empty());
    for (const std::string& d : leftovers) {
      ASSERT_TRUE(std::filesystem::create_directories(cgroupTree + "/" + d)) << d;
    }
    auto api = FakeApi::Make();
    auto output = std::make_shared<logging::StringOutput>();
    logging::LoggerOptions lo;
    lo.output = output;
    lo.JSONFormat = true;
    auto driver = lxc::NewLXCDriverWithApi(logging::New(lo), api, cgroupTree);
    // The fake is shared with the driver, so what is scripted after the driver was built still
    // applies to the start below.
    tc.script(*api);
    // The subscription is opened before the start, so that the events of its first steps can be
    // read from it afterwards.
    auto events = driver->TaskEvents(common::Context::Background());
    ASSERT_TRUE(events.ok());

    // With a variable, so that the step that sets the task's processes up
    // has something to refuse.
    auto task = Task("t1");
    task->Env = {{"K", "V"}};
    auto started = driver->StartTask(task);
    ASSERT_FALSE(started.ok());
    // The steps it got through, then its failure.
    std::vector<std::string> wantEvents = tc.progress;
    // The expected last event is built from the returned error, which ties the two together: a
    // failure event worded differently from the error fails the comparison, whatever the row says.
    wantEvents.push_back(started.error().message());
    std::vector<std::string> gotEvents;
    for (const auto& e : NextEvents(*events, wantEvents.size())) {
      // The time a step took differs from run to run, so it is replaced before the texts are
      // compared.
      gotEvents.push_back(WithoutDuration(e->Message));
      EXPECT_EQ(e->TaskID, "t1");
    }
    EXPECT_EQ(gotEvents, wantEvents);
    // The other rows compare the whole message. Here rfind with position 0 can match at the very
    // start only, which makes it a test for the prefix.
    if (tc.wantError.empty()) {
      // The mount line embeds the task directory: check its frame.
      EXPECT_EQ(started.error().message().rfind("error setting bind mount \"", 0), 0u)
          << started.error().message();
      // This part begins right after the path inside the container, so it covers the mount options
      // and the reason without depending on that path.
      EXPECT_NE(started.error().message().find(
                    " local none rw,bind,create=dir\" error: setting config item for the "
                    "container failed"),
                std::string::npos)
          << started.error().message();
    } else {
      EXPECT_EQ(started.error().message(), tc.wantError);
    }
    // Comparing the full list also proves the order: a destroy before the stop, or a stop of a
    // container that never ran, fails here.
    EXPECT_EQ(LifeCycle(OpsAfterCreate(*api, container)), tc.cleanup);
    FakeContainer state = api->Snapshot(container);
    EXPECT_EQ(state.defined, tc.definedAfter);
    EXPECT_EQ(state.running, tc.runningAfter);
    EXPECT_FALSE(driver->InspectTask("t1").ok()) << "a failed start leaves nothing in the store";
    // The cleanup must succeed in all these rows; its own failure would be visible in the log and
    // not in the returned error.
    EXPECT_EQ(output->Contents().find("failed to clean up"), std::string::npos)
        << output->Contents();
    // Derived from the expected operations, so a new row needs no field for it. The rows with an
    // empty cleanup, create refused and container already defined, must keep both directories, and
    // the others must lose both.
    const bool destroyed =
        std::find(tc.cleanup.begin(), tc.cleanup.end(), support::kOpDestroy) != tc.cleanup.end();
    for (const std::string& d : leftovers) {
      EXPECT_EQ(std::filesystem::exists(cgroupTree + "/" + d), !destroyed) << d;
    }
    std::filesystem::remove_all(cgroupTree);
  }
}

// These steps come after create and before start, so a destroy without any stop is the whole
// cleanup. One fake and one driver serve all rows, which therefore need separate container names.
TEST_F(StartTest, MountAndDeviceFailuresDestroyTheCreatedContainer) {
  // The change receives the task and the decoded options side by side, because devices belong to
  // the task while volumes belong to the driver's options.
  struct Case {
    const char* name;
    std::function<void(drivers::TaskConfig&, lxc::TaskConfig&)> change;
    const char* refusedKey;  // refused by liblxc, or null
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"device line refused",
       [](drivers::TaskConfig& t, lxc::TaskConfig&) {
         // The numbers in the expected text come from the host: on Linux /dev/null is the
         // character device with major 1 and minor 3, which gives "c 1:3" followed by the
         // permissions.
         auto dev = std::make_shared<drivers::DeviceConfig>();
         dev->HostPath = "/dev/null";
         dev->TaskPath = "/dev/null";
         dev->Permissions = "rwm";
         t.Devices.push_back(dev);
       },
       "lxc.cgroup.devices.allow",
       "error setting cgroup permission \"c 1:3 rwm\" error: setting config item for the "
       "container failed"},
      {"absolute volume while volumes are disabled",
       [](drivers::TaskConfig&, lxc::TaskConfig& o) { o.Volumes = {"/opt/data:/data"}; }, nullptr,
       "absolute bind-mount volume in config but volumes are disabled"},
      {"device that is not a device node",
       [](drivers::TaskConfig& t, lxc::TaskConfig&) {
         // A path that exists on Linux but is a regular file, so the refusal is about the kind of
         // file and not about a missing one.
         auto dev = std::make_shared<drivers::DeviceConfig>();
         dev->HostPath = "/proc/self/status";
         dev->TaskPath = "/dev/x";
         dev->Permissions = "r";
         t.Devices.push_back(dev);
       },
       nullptr, "not a device node"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Gives m0, m1 and m2, and so the containers web-m0, web-m1 and web-m2; the recorded
    // operations of one row cannot be taken for those of another.
    const std::string alloc = "m" + std::to_string(n++);
    // The loop does not lift a refusal again. The later rows expect texts that come from the
    // driver's own checks, not from a refused item.
    if (tc.refusedKey) api_->RefuseConfigKey(tc.refusedKey);
    auto task = Task("mount-" + alloc, "web", alloc);
    lxc::TaskConfig options;
    options.Template = "busybox";
    tc.change(*task, options);
    // Encoding has to follow the change, since the driver reads the options from the encoded form
    // and would not see a later edit of the struct.
    ASSERT_TRUE(task->EncodeConcreteDriverConfig(options).ok());
    auto started = driver_->StartTask(task);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), tc.wantError);
    const std::string name = "web-" + alloc;
    EXPECT_EQ(LifeCycle(OpsAfterCreate(*api_, name)),
              (std::vector<std::string>{support::kOpDestroy}));
    EXPECT_FALSE(api_->Snapshot(name).defined);
  }
}

// The refusals are checked on two sides: the text, and the absence of any request for a new
// container. Bad input found at this point needs no cleanup.
TEST_F(StartTest, RefusalsBeforeAnyContainerIsOpened) {
  using std::string_literals::operator""s;
  struct Case {
    const char* name;
    std::function<void(drivers::TaskConfig&)> change;
    std::string wantError;
    // Set where the end of the message comes from the decoder; the comparison then covers the
    // driver's own prefix alone.
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"no resources", [](drivers::TaskConfig& t) { t.Resources.reset(); },
       "task resources missing: no resources", false},
      {"no allocated resources",
       [](drivers::TaskConfig& t) { t.Resources->TarvoResources.reset(); },
       "task resources missing: no allocated task resources", false},
      {"no Linux resources", [](drivers::TaskConfig& t) { t.Resources->LinuxResources.reset(); },
       "task resources missing: no Linux resources", false},
      // A size whose byte count cannot be written is refused before a
      // container exists, not after it has been started.
      {"negative memory",
       [](drivers::TaskConfig& t) { t.Resources->TarvoResources->Memory.MemoryMB = -256; },
       "invalid task resources: memory of -256 MB is out of range", false},
      {"memory beyond 64 bits of bytes",
       [](drivers::TaskConfig& t) {
         // The smallest size that no longer fits. INT64_MAX / 1048576 is 8796093022207, and one
         // more megabyte makes 8796093022208 * 1048576 = 2^63 bytes, one above INT64_MAX.
         t.Resources->TarvoResources->Memory.MemoryMB = INT64_MAX / 1048576 + 1;
       },
       "invalid task resources: memory of 8796093022208 MB is out of range", false},
      {"options do not decode", [](drivers::TaskConfig& t) { t.setRawDriverConfig(""); },
       "failed to decode driver config: EOF", false},
      {"options of the wrong form", [](drivers::TaskConfig& t) { t.setRawDriverConfig("\x01"); },
       "failed to decode driver config: ", true},
      // A NUL would reach liblxc as a cut-short mount entry.
      {"NUL in a mount host path",
       [](drivers::TaskConfig& t) {
         // The s suffix matters: it builds the string with its full length, while a plain literal
         // would end at the NUL and pass as "/srv/da". The message shows the byte as \x00.
         t.Mounts = {std::make_shared<drivers::MountConfig>(
             drivers::MountConfig{"/data", "/srv/da\0ta"s, true})};
       },
       "invalid mount host path \"/srv/da\\x00ta\": must not contain a control character", false},
      {"NUL in a device host path",
       [](drivers::TaskConfig& t) {
         // The second field is the host path. Its NUL is the last byte, so the row also covers a
         // bad character with nothing after it.
         t.Devices = {std::make_shared<drivers::DeviceConfig>(
             drivers::DeviceConfig{"/dev/null", "/dev/null\0"s, "rwm"})};
       },
       "invalid device host path \"/dev/null\\x00\": must not contain a control character", false},
      {"NUL in a volume",
       [](drivers::TaskConfig& t) {
         // Volumes live in the encoded driver options, so this row has to encode a complete set of
         // them, template included, instead of setting a field of the task.
         lxc::TaskConfig options;
         options.Template = "busybox";
         options.Volumes = {"data:/srv\0/x"s};
         ASSERT_TRUE(t.EncodeConcreteDriverConfig(options).ok());
       },
       "invalid volume path \"data:/srv\\x00/x\": must not contain a control character", false},
      // An empty source would shift every field of the mount entry.
      {"empty mount host path",
       [](drivers::TaskConfig& t) {
         t.Mounts = {
             std::make_shared<drivers::MountConfig>(drivers::MountConfig{"/data", "", false})};
       },
       "invalid mount host path \"\": must not be empty", false},
      // The permissions end a configuration line of their own.
      {"line break in device permissions",
       [](drivers::TaskConfig& t) {
         // Written out unchecked, the line break would end the device line and turn the rest into
         // a configuration item of its own, here a hook.
         t.Devices = {std::make_shared<drivers::DeviceConfig>(
             drivers::DeviceConfig{"/dev/null", "/dev/null", "r\nlxc.hook.start=/x"})};
       },
       "invalid device permissions \"r\\nlxc.hook.start=/x\": must be made of r, w and m", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake is shared by the rows, so its record is emptied to make the check for new
    // containers below speak of this row alone.
    api_->ClearCalls();
    auto task = Task("refused");
    tc.change(*task);
    auto started = driver_->StartTask(task);
    ASSERT_FALSE(started.ok());
    if (tc.prefixOnly) {
      EXPECT_EQ(started.error().message().rfind(tc.wantError, 0), 0u) << started.error().message();
    } else {
      EXPECT_EQ(started.error().message(), tc.wantError);
    }
    EXPECT_TRUE(api_->CallsOf(support::kOpNew).empty());
    EXPECT_FALSE(api_->Exists("web-1b2c"));
  }
}

// Both failures come before create, and their texts arrive without the "unable to create
// container" prefix that a failed create gets.
TEST_F(StartTest, PreparationFailuresReturnTheirTextUnchanged) {
  api_->FailNewContainer();
  auto started = driver_->StartTask(Task("t1"));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "failed to initialize container: allocating the container failed");
  EXPECT_TRUE(api_->CallsOf(support::kOpCreate).empty());

  // Lifts the refusal; otherwise the second start would stop at the allocation again instead of
  // reaching the check of the verbosity.
  api_->FailNewContainer(false);
  auto task = Task("t2");
  lxc::TaskConfig options;
  options.Template = "busybox";
  options.Verbosity = "loud";
  ASSERT_TRUE(task->EncodeConcreteDriverConfig(options).ok());
  started = driver_->StartTask(task);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "lxc driver config 'verbosity' can only be either quiet or verbose");
  EXPECT_TRUE(api_->CallsOf(support::kOpCreate).empty());
}

// Two failures at once: the caller must get the one that ended the start, and the failed destroy
// must not replace it but appear in the log.
TEST_F(StartTest, CleanupFailureIsLoggedAndTheStepErrorReturned) {
  api_->Fail(support::kOpStart);
  api_->Fail(support::kOpDestroy);
  auto started = driver_->StartTask(Task("t1"));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "unable to start container: starting the container failed");
  auto lines = LogsWith("failed to clean up from an error in Start");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "destroying the container failed");
  EXPECT_EQ(lines[0].field("@level"), "error");
}

TEST_F(StartTest, DriverStateFailureStopsAndDestroysTheRunningContainer) {
  // A local zone whose offset is not a whole number of minutes cannot be
  // written as a start time.
  const char* old = getenv("TZ");
  // Copied before setenv runs, because changing the variable may invalidate the pointer that
  // getenv returned.
  const std::string saved = old ? old : "";
  // In a TZ value a minus sign means east of UTC, so this zone is 30 seconds ahead. The offset is
  // half a minute, which the encoding of the start time cannot express.
  setenv("TZ", "ODD-00:00:30", 1);
  tzset();
  auto started = driver_->StartTask(Task("t1"));
  // The zone belongs to the whole process, so it is restored before the first assertion: a failing
  // ASSERT returns at once and would leave it to the tests that follow. An unset variable is unset
  // again, not set to an empty one.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "failed to set driver state: Time.MarshalBinary: zone offset has fractional minute");
  auto lines = LogsWith("failed to start task, error setting driver state");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "Time.MarshalBinary: zone offset has fractional minute");
  // The driver state is written after the container was started, so this late failure needs the
  // full cleanup, with the stop first.
  EXPECT_EQ(LifeCycle(OpsAfterCreate(*api_, "web-1b2c")),
            (std::vector<std::string>{support::kOpStart, support::kOpStop, support::kOpDestroy}));
  FakeContainer state = api_->Snapshot("web-1b2c");
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.defined);
  EXPECT_FALSE(driver_->InspectTask("t1").ok());
}

// The second task shares nothing but the ID with the first. Its name and allocation would give
// another container, so the refusal can rest on the ID alone.
TEST_F(StartTest, DuplicateIdIsRefusedAndChangesNothing) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("dup"), child), nullptr);
  api_->ClearCalls();
  auto again = driver_->StartTask(Task("dup", "other", "9z"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "task with ID \"dup\" already started");
  // No call at all may reach liblxc, not even one that reads; the duplicate is found before the
  // container is looked at.
  EXPECT_TRUE(api_->Calls().empty());
  auto status = driver_->InspectTask("dup");
  ASSERT_TRUE(status.ok());
  // The stored entry is still the first task's, as the refused one is named "other".
  EXPECT_EQ((*status)->Name, "web");

  // The ID is quoted with escapes.
  ChildProcess other;
  ASSERT_NE(StartWithChild(Task("dup\n\"x", "db", "7"), other), nullptr);
  auto quoted = driver_->StartTask(Task("dup\n\"x", "db", "8"));
  ASSERT_FALSE(quoted.ok());
  // The line break becomes a backslash and an n, and the quote gets a backslash, so the message
  // stays on one line.
  EXPECT_EQ(quoted.error().message(), "task with ID \"dup\\n\\\"x\" already started");
}

TEST_F(StartTest, LimitsHandleAndDriverStateOfASuccessfulStart) {
  ChildProcess child;
  auto task = Task("ok1");
  auto handle = StartWithChild(task, child);
  ASSERT_NE(handle, nullptr);

  FakeContainer state = api_->Snapshot("web-1b2c");
  EXPECT_TRUE(state.running);
  // 256 MB is written in bytes: 256 * 1048576 = 268435456. The vector is compared in order, so the
  // memory limit has to be written before the cpu shares.
  const std::vector<std::pair<std::string, std::string>> wantWrites = {
      {"memory.limit_in_bytes", "268435456"}, {"cpu.shares", "512"}};
  EXPECT_EQ(state.cgroupWrites, wantWrites);
  // Accepts either spelling of the network item and yields an empty text if neither was set, which
  // then fails against "none".
  EXPECT_EQ(state.ConfigItem("lxc.net.0.type")
                .value_or(state.ConfigItem("lxc.network.type").value_or("")),
            "none");

  EXPECT_EQ(handle->Version, 1);
  EXPECT_EQ(handle->Config, task);
  EXPECT_TRUE(handle->State.empty());

  // Three entries, in key order.
  ASSERT_FALSE(handle->DriverState.empty());
  // In MessagePack a small map starts with 0x80 plus its number of entries, so three entries give
  // 0x83.
  EXPECT_EQ(static_cast<unsigned char>(handle->DriverState[0]), 0x83);
  // A short string starts with 0xa0 plus its length; "ContainerName" has 13 characters, hence 0xad
  // and 14 bytes in all. The literal is split because the C after \xad would be read as one more
  // hex digit.
  EXPECT_EQ(handle->DriverState.substr(1, 14), std::string("\xad") + "ContainerName");

  lxc::TaskState decoded;
  ASSERT_TRUE(handle->GetDriverState(&decoded).ok());
  EXPECT_EQ(decoded.ContainerName, "web-1b2c");
  ASSERT_NE(decoded.TaskConfig, nullptr);
  EXPECT_EQ(decoded.TaskConfig->ID, "ok1");
  EXPECT_EQ(decoded.TaskConfig->Resources->TarvoResources->Memory.MemoryMB, 256);
  EXPECT_FALSE(decoded.StartedAt.IsZero());
  EXPECT_EQ(decoded.StartedAt.nanos % 1000000, 0) << "start time is rounded to milliseconds";

  auto status = driver_->InspectTask("ok1");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)->State, drivers::kTaskStateRunning);
  // The stored task and the encoded state must hold the same rounded time; a second clock reading
  // for one of them would show up here.
  EXPECT_TRUE((*status)->StartedAt.Equal(decoded.StartedAt));
  EXPECT_TRUE((*status)->CompletedAt.IsZero());
  EXPECT_EQ((*status)->DriverAttributes.at("pid"), std::to_string(child.pid()));
  EXPECT_EQ((*status)->DriverAttributes.size(), 1u);
  // An exit result is present while the task still runs, so its code 0 does not mean that the task
  // has ended; CompletedAt is zero until then.
  ASSERT_NE((*status)->ExitResult, nullptr);
  EXPECT_EQ((*status)->ExitResult->ExitCode, 0);
  EXPECT_EQ((*status)->ID, "ok1");
  EXPECT_EQ((*status)->Name, "web");

  auto logs = LogsWith("starting lxc task");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].field("driver_cfg").find("busybox"), std::string::npos);
}

TEST_F(StartTest, StartStepsAreTaskEventsThatNeverHoldUpTheStart) {
  // A consumer that reads only after the start returned: had the start
  // waited for it, each event would have run out its send timeout and
  // been lost for it.
  auto events = driver_->TaskEvents(common::Context::Background());
  ASSERT_TRUE(events.ok());
  ChildProcess child;
  auto task = Task("ev1", "web", "1b2c");
  task->JobName = "job";
  ASSERT_NE(StartWithChild(task, child), nullptr);

  // Four is the length of kUntilStarted, the full progress of a start that succeeds.
  auto got = NextEvents(*events, 4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> messages;
  for (const auto& e : got) {
    messages.push_back(WithoutDuration(e->Message));
    EXPECT_EQ(e->TaskID, "ev1");
    EXPECT_EQ(e->TaskName, "web");
    EXPECT_EQ(e->AllocID, "1b2c");
    EXPECT_FALSE(e->Timestamp.IsZero());
    EXPECT_FALSE(e->Err);
  }
  EXPECT_EQ(messages, kUntilStarted);
  // Equal timestamps are accepted, since two steps may fall on the same clock reading.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i]->Timestamp.UnixNanos(), got[i - 1]->Timestamp.UnixNanos());
  }
  EXPECT_TRUE(LogsWith("timeout sending event").empty());

  // After the driver's shutdown a start is not held up by its events
  // either, and nothing more is delivered.
  ASSERT_TRUE(driver_->Shutdown(common::Context::Background()).ok());
  ChildProcess second;
  ASSERT_NE(StartWithChild(Task("ev2", "db", "1b2c"), second), nullptr);
  common::ChannelStatus status;
  // Nothing may arrive within 200 ms. The status is left unchecked, so a closed channel and a
  // timeout both pass.
  EXPECT_FALSE((*events)->Recv(&status, {}, std::chrono::milliseconds(200)).has_value());
}

// The bad verbosity is found before the create step reports itself, so the failure is the first
// event, with no progress before it. The text must be the same in the message, in the event's
// error and in the returned error.
TEST_F(StartTest, AFailedStartEmitsItsFailureWithTheError) {
  auto events = driver_->TaskEvents(common::Context::Background());
  ASSERT_TRUE(events.ok());
  auto task = Task("bad1");
  lxc::TaskConfig options;
  options.Template = "busybox";
  options.Verbosity = "chatty";
  ASSERT_TRUE(task->EncodeConcreteDriverConfig(options).ok());
  auto started = driver_->StartTask(task);
  ASSERT_FALSE(started.ok());
  auto got = NextEvents(*events, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Message, started.error().message());
  EXPECT_EQ(got[0]->Err.message(), started.error().message());
  EXPECT_EQ(got[0]->TaskID, "bad1");
}

// Repeated so that the clock is caught at different fractions of a millisecond, both below and
// above the half.
TEST(StartTime, RoundsToTheNearestMillisecond) {
  for (int i = 0; i < 100; ++i) {
    common::Time before = common::Time::Now();
    common::Time t = lxc::nowToMillisecond();
    EXPECT_EQ(t.nanos % 1000000, 0);
    EXPECT_GE(t.nanos, 0);
    // Rounding up has to carry into the seconds: 999.7 ms becomes the next full second with 0
    // nanoseconds, not 1000000000 nanoseconds.
    EXPECT_LT(t.nanos, 1000000000);
    const int64_t diff = t.UnixNanos() - before.UnixNanos();
    // Rounding down may put the result before the earlier reading, by half a millisecond at most:
    // 12.3 ms becomes 12 ms, a difference of -300000 ns. There is no upper bound, as the thread
    // may pause between the two readings.
    EXPECT_GE(diff, -500000);
  }
}

}  // namespace
}  // namespace lxctest
