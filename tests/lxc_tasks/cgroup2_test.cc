// The driver's cgroup v2 paths through the container fake: limits and the
// device key at start, the statistics record, and the same CPU percentages
// as on v1. The node's layout comes from fixture trees.

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/channel.h"
#include "lxc/handle.h"
#include "lxc_driver_base/test_util.h"
#include "support/cgroup_fixtures.h"
#include "tests/lxc_tasks/fixture.h"

namespace lxctest {
namespace {

using support::FakeContainer;
using ::testing::IsEmpty;

// Drives the driver over a fake liblxc and checks what reaches the container. Two inputs are set
// independently: the node layout the driver detects, through UseNode, and the cgroup version of
// the fake container, through SetCgroup2. Tests set up both before starting a task, then read back
// a snapshot of the container, the recorded calls, the log or a statistics record. Tests that swap
// in a new api_ and driver_ have to call UseNode again, because the root belongs to the driver
// object. The last test bypasses the driver and samples a container through its handle.
class Cgroup2Test : public DriverFixture {
 protected:
  // The driver detects the layout under a fresh fixture root instead of
  // "/".
  void UseNode(const char* mountinfo, const char* controllers) {
    // A test that loops adds one tree per case. Earlier trees stay on disk until the fixture is
    // destroyed, so the root of a driver still in use is not removed during the test.
    roots_.push_back(std::make_unique<TempDir>());
    // A fatal assertion needs a void function, and it returns from this helper only, not from the
    // calling test.
    ASSERT_TRUE(support::WriteNodeTree(roots_.back()->path(), mountinfo, controllers));
    // Applies to the current driver_ alone, so this must follow any replacement of it.
    driver_->setCgroupRootForTesting(roots_.back()->path());
  }

  // On Linux /dev/null is character device 1:3, which makes the expected config line "c 1:3 rwm"
  // the same on every host.
  static std::shared_ptr<drivers::DeviceConfig> DevNull() {
    auto dev = std::make_shared<drivers::DeviceConfig>();
    dev->HostPath = "/dev/null";
    dev->TaskPath = "/dev/null";
    dev->Permissions = "rwm";
    return dev;
  }

  // The one-hour interval leaves room for just one sample within the 60-second wait, so the result
  // is the one taken when the stream opens. Returns null when the stream is refused, closes early
  // or stays silent, so callers assert on it before dereferencing. The context is cancelled before
  // returning, which lets a test open another stream for the same task.
  std::shared_ptr<const structs::TaskResourceUsage> FirstSample(const std::string& id) {
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    auto stream = driver_->TaskStats(ctx, id, std::chrono::hours(1));
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) return nullptr;
    common::ChannelStatus status;
    auto sample = (*stream)->Recv(&status, {}, std::chrono::seconds(60));
    cancel();
    return sample ? *sample : nullptr;
  }

  // Held by pointer because TempDir can be neither copied nor moved, which a growing vector would
  // otherwise need.
  std::vector<std::unique_ptr<TempDir>> roots_;
};

// Crosses both node layouts with both container versions. The mixed cases show which input decides
// what: the device key goes by the layout, the limit files by the container.
TEST_F(Cgroup2Test, StartWritesTheLimitsAndDeviceLinesOfTheVersionInUse) {
  struct Case {
    const char* name;
    const char* mountinfo;
    const char* controllers;
    bool cgroup2;  // what liblxc's container has
    // Follows mountinfo, not cgroup2.
    const char* deviceKey;
    // Compared as a whole, so an extra, missing or reordered write fails the case.
    std::vector<std::pair<std::string, std::string>> writes;
  };
  // The task's 256 MB is 256 * 1024 * 1024 = 268435456 bytes under either name. Its 512 CPU shares
  // are written unchanged on v1, while v2 gets a weight on the 1..10000 scale: 1 + (512 - 2) *
  // 9999 / 262142 = 20 in integer arithmetic.
  const std::vector<Case> cases = {
      {"v2 node",
       support::kMountinfoUnified,
       support::kRootControllers,
       true,
       "lxc.cgroup2.devices.allow",
       {{"memory.max", "268435456"}, {"cpu.weight", "20"}}},
      {"hybrid node",
       support::kMountinfoHybrid,
       nullptr,
       false,
       "lxc.cgroup.devices.allow",
       {{"memory.limit_in_bytes", "268435456"}, {"cpu.shares", "512"}}},
      // Device lines are set before the container runs, by the node's
      // layout; the limits follow what liblxc answers for the container.
      {"hybrid node, container with a v2 cgroup",
       support::kMountinfoHybrid,
       nullptr,
       true,
       "lxc.cgroup.devices.allow",
       {{"memory.max", "268435456"}, {"cpu.weight", "20"}}},
      {"v2 node, container with a v1 cgroup",
       support::kMountinfoUnified,
       support::kRootControllers,
       false,
       "lxc.cgroup2.devices.allow",
       {{"memory.limit_in_bytes", "268435456"}, {"cpu.shares", "512"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and driver for each case keep recorded calls and writes from leaking into the
    // next. The driver takes api_ at construction, so the fake has to be replaced first.
    api_ = support::FakeApi::Make();
    driver_ = lxc::NewLXCDriverWithApi(logger_, api_);
    UseNode(c.mountinfo, c.controllers);
    api_->SetCgroup2(c.cgroup2);
    // Scoped to the iteration: the child is killed and reaped before the next case replaces the
    // driver.
    ChildProcess child;
    // Gives containers web-v0 to web-v3, since the container name is the task name, a dash and the
    // allocation.
    const std::string alloc = "v" + std::to_string(n++);
    auto task = Task("t-" + alloc, "web", alloc);
    task->Devices = {DevNull()};
    ASSERT_NE(StartWithChild(task, child), nullptr);
    const FakeContainer state = api_->Snapshot("web-" + alloc);
    EXPECT_EQ(state.cgroupWrites, c.writes);
    EXPECT_EQ(state.ConfigItems(c.deviceKey), std::vector<std::string>{"c 1:3 rwm"});
    const char* otherKey = std::string(c.deviceKey) == "lxc.cgroup.devices.allow"
                               ? "lxc.cgroup2.devices.allow"
                               : "lxc.cgroup.devices.allow";
    EXPECT_THAT(state.ConfigItems(otherKey), IsEmpty());
    // The container's version was asked once, with the node's probe first.
    const auto reads = api_->CallsOf(support::kOpGetCgroupItem, "web-" + alloc);
    // Guards the access to reads[0] below.
    ASSERT_FALSE(reads.empty());
    // Converting one side to std::string compares the text rather than two pointers.
    const bool nodeIsV2 = c.mountinfo == std::string(support::kMountinfoUnified);
    // The probe goes by the layout even where the container answers otherwise: the hybrid node
    // with a v2 container is asked for memory.limit_in_bytes first, yet its limits go to
    // memory.max.
    EXPECT_EQ(reads[0].args.at(0), nodeIsV2 ? "memory.max" : "memory.limit_in_bytes");
  }
}

// Limits are written once the container runs, so a refusal has to undo a start that already
// happened. The messages name the kind of limit and not the v2 file, which keeps them equal to
// those of v1.
TEST_F(Cgroup2Test, RefusedV2LimitsFailWithTheTextsOfV1AndCleanUp) {
  struct Case {
    const char* refused;
    std::string error;
  };
  // Memory is written before CPU, so the second case fails with one limit already in place.
  const Case cases[] = {
      {"memory.max", "unable to set memory limits: setting memory limit for the container failed"},
      {"cpu.weight", "unable to set cpu shares: setting cgroup item for the container failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    api_ = support::FakeApi::Make();
    driver_ = lxc::NewLXCDriverWithApi(logger_, api_);
    UseNode(support::kMountinfoUnified, support::kRootControllers);
    api_->SetCgroup2();
    api_->RefuseCgroupKey(c.refused);
    const std::string alloc = "r" + std::to_string(n++);
    auto started = driver_->StartTask(Task("t-" + alloc, "web", alloc));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.error);
    const FakeContainer state = api_->Snapshot("web-" + alloc);
    // Both flags matter: the container must be stopped and its definition removed too.
    EXPECT_FALSE(state.running);
    EXPECT_FALSE(state.defined);
  }
}

TEST_F(Cgroup2Test, V2SamplesCarryTheKernelsNumbersAndWhatWasMeasured) {
  UseNode(support::kMountinfoUnified, support::kRootControllers);
  api_->SetCgroup2();
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);

  auto sample = FirstSample("t1");
  ASSERT_NE(sample, nullptr);
  // These references point into the record that sample holds, so they are good only until sample
  // is assigned again further down.
  const auto& cpu = *sample->ResourceUsage->CpuStats;
  const auto& mem = *sample->ResourceUsage->MemoryStats;
  // user_usec 5004061 and system_usec 3031069 as ticks of 10 ms.
  EXPECT_EQ(cpu.TotalTicks, 500.0 + 303.0);
  // Order counts in this comparison, here and for the memory list.
  EXPECT_EQ(cpu.Measured, (std::vector<std::string>{"System Mode", "User Mode", "Percent"}));
  EXPECT_EQ(mem.RSS, 1232896u);
  EXPECT_EQ(mem.Cache, 4096000u);
  EXPECT_EQ(mem.Swap, 0u);
  EXPECT_EQ(mem.Usage, 5853184u);
  EXPECT_EQ(mem.MaxUsage, 7340032u);
  EXPECT_EQ(mem.KernelUsage, 528384u);
  // Zero alone is ambiguous, and Measured settles it: Swap is 0 and listed, so it was read as
  // zero, while KernelMaxUsage is 0 and unlisted, so there was no figure.
  EXPECT_EQ(mem.KernelMaxUsage, 0u);
  EXPECT_EQ(mem.Measured, (std::vector<std::string>{"RSS", "Cache", "Swap", "Usage", "Max Usage",
                                                    "Kernel Usage"}));
  // Nothing of v1 is asked for, and nothing fails.
  for (const auto& call : api_->CallsOf(support::kOpGetCgroupItem, "web-1b2c")) {
    EXPECT_THAT(call.args.at(0), ::testing::Not(::testing::HasSubstr("cpuacct")));
    EXPECT_NE(call.args.at(0), "memory.max_usage_in_bytes");
  }
  for (const auto& entry : Logs()) EXPECT_NE(entry.field("@level"), "error") << entry.message();

  // A kernel without memory.peak (before 5.19): no max usage, and the list
  // says so.
  api_->Mutate("web-1b2c", [](FakeContainer& c) { c.cgroupItems.erase("memory.peak"); });
  // Opens a second stream on the running task, which reads the items afresh and so sees the
  // removal.
  sample = FirstSample("t1");
  ASSERT_NE(sample, nullptr);
  const auto& older = *sample->ResourceUsage->MemoryStats;
  EXPECT_EQ(older.MaxUsage, 0u);
  EXPECT_EQ(older.Usage, 5853184u);
  EXPECT_EQ(older.Measured,
            (std::vector<std::string>{"RSS", "Cache", "Swap", "Usage", "Kernel Usage"}));
}

// TaskStats itself succeeds here. The failure shows only when the first sample is taken, as a
// closed stream and a log line.
TEST_F(Cgroup2Test, AGarbledCpuStatEndsTheStreamWithOneErrorLine) {
  UseNode(support::kMountinfoUnified, support::kRootControllers);
  api_->SetCgroup2();
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  // Has to come before the stream opens, because the first sample is the one under test. The text
  // leaves out the system_usec line.
  api_->SetCgroupValue("web-1b2c", "cpu.stat", "usage_usec 1\nuser_usec 1\n");
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto stream = driver_->TaskStats(ctx, "t1", std::chrono::hours(1));
  ASSERT_TRUE(stream.ok());
  common::ChannelStatus status;
  EXPECT_FALSE((*stream)->Recv(&status, {}, std::chrono::seconds(60)).has_value());
  // Recv also comes back empty on a timeout, and the status tells a closed stream from a silent
  // one.
  EXPECT_EQ(status, common::ChannelStatus::kClosed);
  auto lines = LogsWith("failed to get container cpu stats");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "cpu.stat has no system_usec line");
  cancel();
}

// Everything the host hands over reaches the container under the names of
// a v2 node: reserved cores before the start, the hard limit with the
// others, the OOM priority and the environment.
TEST_F(Cgroup2Test, StartAppliesEveryLinuxResourceOnAV2Node) {
  UseNode(support::kMountinfoUnified, support::kRootControllers);
  api_->SetCgroup2();
  ChildProcess child;
  auto task = Task("t1");
  task->Env = {{"TARVO_ALLOC_ID", "1b2c"}, {"GREETING", "hello world"}};
  auto& r = *task->Resources->LinuxResources;
  r.CpusetCPUs = "0";
  r.CpusetMems = "0";
  // 50000 of every 100000 microseconds is half a CPU. On v2 both numbers go into the single file
  // cpu.max, quota first.
  r.CPUQuota = 50000;
  r.CPUPeriod = 100000;
  r.OOMScoreAdj = 500;
  ASSERT_NE(StartWithChild(task, child), nullptr);
  const FakeContainer state = api_->Snapshot("web-1b2c");
  EXPECT_EQ(state.ConfigItems("lxc.cgroup2.cpuset.cpus"), std::vector<std::string>{"0"});
  EXPECT_EQ(state.ConfigItems("lxc.cgroup2.cpuset.mems"), std::vector<std::string>{"0"});
  EXPECT_THAT(state.ConfigItems("lxc.cgroup.cpuset.cpus"), IsEmpty());
  EXPECT_EQ(state.ConfigItems("lxc.proc.oom_score_adj"), std::vector<std::string>{"500"});
  // The variables arrive sorted by name, not in the order the test lists them.
  EXPECT_EQ(state.ConfigItems("lxc.environment"),
            (std::vector<std::string>{"GREETING=hello world", "TARVO_ALLOC_ID=1b2c"}));
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"memory.max", "268435456"}, {"cpu.weight", "20"}, {"cpu.max", "50000 100000"}};
  EXPECT_EQ(state.cgroupWrites, writes);
  // The items precede the start, the limits follow it.
  const std::vector<std::string> ops = api_->Ops("web-1b2c");
  const auto start = std::find(ops.begin(), ops.end(), support::kOpStart);
  // Without this check a missing start would give an empty range, and the count below would pass
  // for nothing.
  ASSERT_NE(start, ops.end());
  EXPECT_EQ(std::count(start, ops.end(), support::kOpSetConfigItem), 0);
}

TEST_F(Cgroup2Test, ResourcesThatCannotBeAppliedAreRefusedBeforeAnyContainer) {
  struct Case {
    const char* name;
    // Spoils one setting of an otherwise acceptable task.
    std::function<void(drivers::TaskConfig&)> shape;
    // A prefix of the message, since the first case goes on with the host's own list of online
    // CPUs.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cpu set the node does not have",
       [](drivers::TaskConfig& t) { t.Resources->LinuxResources->CpusetCPUs = "1048575"; },
       "invalid cpuset_cpus \"1048575\": CPU 1048575 is not online (online: "},
      {"oom adjustment out of range",
       [](drivers::TaskConfig& t) { t.Resources->LinuxResources->OOMScoreAdj = -2000; },
       "invalid oom_score_adj -2000: must be within -1000..1000"},
      {"variable name with =",
       [](drivers::TaskConfig& t) {
         t.Env = {{"A=B", "1"}};
       },
       "invalid environment variable name \"A=B\": must not contain \"=\""},
      {"value with a line break",
       [](drivers::TaskConfig& t) {
         t.Env = {{"A", "1\n2"}};
       },
       "invalid value of environment variable \"A\": must not contain a line break"},
  };
  // One node and driver serve all cases, because a refused task leaves no container behind.
  UseNode(support::kMountinfoUnified, support::kRootControllers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the check for opened containers limited to the current case.
    api_->ClearCalls();
    auto task = Task("t1");
    c.shape(*task);
    auto started = driver_->StartTask(task);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message().substr(0, c.error.size()), c.error);
    // No container object was even opened.
    EXPECT_THAT(api_->CallsOf(support::kOpNew), IsEmpty());
    EXPECT_FALSE(api_->Exists("web-1b2c"));
  }
}

// Unlike a refused limit, a refused config item is met after the container is created but before
// it starts. Cleanup is therefore one destroy, with no start recorded.
TEST_F(Cgroup2Test, ARefusedProcessItemEndsTheStartBeforeTheContainerRuns) {
  struct Case {
    const char* refused;
    std::string error;
  };
  const Case cases[] = {
      {"lxc.environment",
       "error setting environment variable \"K\": setting config item for the container failed"},
      {"lxc.cgroup2.cpuset.cpus",
       "error setting cpuset cpus: setting config item for the container failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    api_ = support::FakeApi::Make();
    driver_ = lxc::NewLXCDriverWithApi(logger_, api_);
    UseNode(support::kMountinfoUnified, support::kRootControllers);
    api_->SetCgroup2();
    api_->RefuseConfigKey(c.refused);
    const std::string alloc = "p" + std::to_string(n++);
    auto task = Task("t-" + alloc, "web", alloc);
    // Both settings are present in each case, so whichever key is refused is one the driver tries
    // to set.
    task->Env = {{"K", "V"}};
    task->Resources->LinuxResources->CpusetCPUs = "0";
    auto started = driver_->StartTask(task);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_FALSE(api_->Snapshot("web-" + alloc).defined);
    EXPECT_THAT(api_->CallsOf(support::kOpStart), IsEmpty());
    EXPECT_EQ(api_->CallsOf(support::kOpDestroy).size(), 1u);
  }
}

// The same CPU times written by a v1 and by a v2 kernel give the same
// record: percentages, modes and ticks.
TEST_F(Cgroup2Test, SameCpuTimesGiveTheSamePercentagesOnBothVersions) {
  // The same moment as each kernel version would report it.
  struct Times {
    std::map<std::string, std::string> v1;
    std::map<std::string, std::string> v2;
  };
  // Units differ, times do not. User time is 250 ticks of 10 ms on v1 and 2500000 microseconds on
  // v2, both 2.5 s; total usage is 3500000000 ns and 3500000 microseconds, both 3.5 s.
  const Times first = {
      {{"cpuacct.stat", "user 250\nsystem 100\n"}, {"cpuacct.usage", "3500000000\n"}},
      {{"cpu.stat", "usage_usec 3500000\nuser_usec 2500000\nsystem_usec 1000000\n"}}};
  // User time grows by 1 s and system time by 2 s, but total usage by only 1.5 s. The mismatch
  // shows which counter Percent is drawn from.
  const Times second = {
      {{"cpuacct.stat", "user 350\nsystem 300\n"}, {"cpuacct.usage", "5000000000\n"}},
      {{"cpu.stat", "usage_usec 5000000\nuser_usec 3500000\nsystem_usec 3000000\n"}}};

  // The second record of each version, v1 at index 0 and v2 at index 1.
  std::vector<std::shared_ptr<const structs::CpuStats>> seconds;
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    auto api = support::FakeApi::Make();
    api->SetCgroup2(v2);
    // No driver creates this container, so the test marks it as defined itself.
    api->Mutate("c", [](FakeContainer& c) { c.defined = true; });
    auto container = *lxc::Container::Open(*api, "c", "/x");
    container->SetNodeCgroupVersion(v2 ? lxc::CgroupVersion::kV2 : lxc::CgroupVersion::kV1);
    ASSERT_TRUE(container->Start().ok());
    for (const auto& [k, v] : v2 ? first.v2 : first.v1) api->SetCgroupValue("c", k, v);
    // Shared with the handle's clock function, so the test moves time by exactly one second
    // without sleeping and the percentages come out exact.
    auto clock =
        std::make_shared<stats::CpuStats::Clock::time_point>(stats::CpuStats::Clock::now());
    lxc::taskHandle handle(
        container, 1234, nullptr, common::Time(), nullptr, [clock] { return *clock; }, 4);
    // The first sample is the baseline; percentages come from the difference between it and the
    // next one.
    ASSERT_NE(handle.sample(), nullptr);
    *clock += std::chrono::seconds(1);
    for (const auto& [k, v] : v2 ? second.v2 : second.v1) api->SetCgroupValue("c", k, v);
    auto sample = handle.sample();
    ASSERT_NE(sample, nullptr);
    seconds.push_back(sample->ResourceUsage->CpuStats);
  }
  ASSERT_EQ(seconds.size(), 2u);
  // 1.5 s of usage over 1 s of clock time is 150. Adding up user and system time would have given
  // 300.
  EXPECT_DOUBLE_EQ(seconds[0]->Percent, 150.0);
  EXPECT_DOUBLE_EQ(seconds[1]->Percent, seconds[0]->Percent);
  EXPECT_DOUBLE_EQ(seconds[1]->UserMode, seconds[0]->UserMode);
  EXPECT_DOUBLE_EQ(seconds[1]->SystemMode, seconds[0]->SystemMode);
  EXPECT_EQ(seconds[1]->TotalTicks, seconds[0]->TotalTicks);
  // Ticks are a running total, not a difference: 350 + 300 on v1, and 3500000 / 10000 + 3000000 /
  // 10000 on v2.
  EXPECT_EQ(seconds[1]->TotalTicks, 650.0);
}

}  // namespace
}  // namespace lxctest
