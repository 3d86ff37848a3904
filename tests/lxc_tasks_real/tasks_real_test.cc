// The driver's task life cycle on real containers: lxc::Driver in-process
// with the installed liblxc, busybox containers from the offline template,
// each test under a fresh container directory and allocation directory with
// unique names. Every container made here is stopped and destroyed when its
// test ends, whether the test passed or not.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "logging/logger.h"
#include "lxc/api.h"
#include "lxc/config.h"
#include "lxc/container.h"
#include "lxc/driver.h"
#include "plugins/base/msgpack.h"
#include "plugins/drivers/driver.h"

namespace {

using namespace std::chrono_literals;

// Anything that creates, starts or stops a container may take long on a
// loaded machine.
constexpr auto kPatience = std::chrono::seconds(180);

bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

std::string Unique() {
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "x" + std::to_string(counter++);
}

class RealTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "real containers need root";
    std::string tmpl = ::testing::TempDir() + "lxc_tasks_real_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    lxcPath_ = root_ + "/lxc";
    std::filesystem::create_directories(lxcPath_);
    driver_ = NewDriver();
  }

  void TearDown() override {
    driver_.reset();
    for (const std::string& name : names_) {
      std::shared_ptr<lxc::Api> api = lxc::RealApi();
      std::unique_ptr<lxc::ContainerApi> c = api->NewContainer(name, lxcPath_);
      if (!c) continue;
      // liblxc's stop returns before the container is reported stopped, and
      // a container still reported running cannot be destroyed.
      if (c->IsRunning()) c->Stop();
      WaitFor([&] { return !c->IsRunning(); });
      if (c->IsDefined()) c->Destroy();
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // A driver whose exit watch looks every 100 ms instead of a node's 2 s;
  // its waits for real containers keep a node's length.
  std::shared_ptr<lxc::Driver> NewDriver() {
    lxc::DriverPeriods periods;
    periods.exitWatch = 100ms;
    auto driver = lxc::NewLXCDriver(logging::Discard(), periods);
    lxc::Config config;
    config.Enabled = true;
    config.AllowVolumes = true;
    config.LXCPath = lxcPath_;
    base::Config bc;
    EXPECT_TRUE(base::MsgPackEncode(&bc.PluginConfig, config).ok());
    EXPECT_TRUE(driver->SetConfig(bc).ok());
    return driver;
  }

  // A busybox task with its directories made as the host makes them.
  std::shared_ptr<drivers::TaskConfig> Task(const std::string& name, const std::string& alloc) {
    names_.push_back(name + "-" + alloc);
    auto task = std::make_shared<drivers::TaskConfig>();
    task->ID = "id-" + name + "-" + alloc;
    task->Name = name;
    task->AllocID = alloc;
    task->AllocDir = root_ + "/alloc-" + alloc;
    drivers::TaskDir dir = task->TaskDir();
    for (const std::string& d : {dir.Dir, dir.LocalDir, dir.SharedAllocDir, dir.SecretsDir}) {
      std::filesystem::create_directories(d);
    }
    task->Resources = std::make_shared<drivers::Resources>();
    task->Resources->TarvoResources = std::make_shared<drivers::AllocatedTaskResources>();
    task->Resources->TarvoResources->Memory.MemoryMB = 256;
    task->Resources->LinuxResources = std::make_shared<drivers::LinuxResources>();
    task->Resources->LinuxResources->CPUShares = 512;
    lxc::TaskConfig options;
    options.Template = "busybox";
    EXPECT_TRUE(task->EncodeConcreteDriverConfig(options).ok());
    return task;
  }

  std::shared_ptr<drivers::TaskHandle> Start(lxc::Driver& driver,
                                             const std::shared_ptr<drivers::TaskConfig>& task) {
    auto started = driver.StartTask(task);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return nullptr;
    return started->first;
  }

  std::shared_ptr<drivers::TaskStatus> Inspect(lxc::Driver& driver, const std::string& id) {
    auto status = driver.InspectTask(id);
    return status.ok() ? *status : nullptr;
  }

  bool ContainerOnDisk(const std::string& name) {
    return std::filesystem::exists(lxcPath_ + "/" + name + "/config");
  }

  // Whether liblxc reports the container stopped. Its monitor may still
  // report it running for a while after the init process has gone (longer
  // on a loaded machine), and DestroyTask waits only a bounded time for that.
  bool ContainerStopped(const std::string& name) {
    auto container = lxc::Container::Open(*lxc::RealApi(), name, lxcPath_);
    return container.ok() && !(*container)->Running();
  }

  std::string root_;
  std::string lxcPath_;
  std::vector<std::string> names_;
  std::shared_ptr<lxc::Driver> driver_;
};

TEST_F(RealTasksTest, StartInspectStatsStopWaitDestroyAndStartAgain) {
  const std::string name = "web" + Unique();
  auto task = Task(name, "a1");
  auto handle = Start(*driver_, task);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->Version, 1);
  lxc::TaskState state;
  ASSERT_TRUE(handle->GetDriverState(&state).ok());
  EXPECT_EQ(state.ContainerName, name + "-a1");
  EXPECT_TRUE(ContainerOnDisk(name + "-a1"));
  // The limits reached the container's cgroup.
  auto container = lxc::Container::Open(*lxc::RealApi(), name + "-a1", lxcPath_);
  ASSERT_TRUE(container.ok());
  EXPECT_EQ((*container)->ReadCgroupItem("memory.limit_in_bytes").at(0), "268435456");
  EXPECT_EQ((*container)->ReadCgroupItem("cpu.shares").at(0), "512");

  auto status = Inspect(*driver_, task->ID);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->State, drivers::kTaskStateRunning);
  const int pid = std::stoi(status->DriverAttributes.at("pid"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the pid attribute names the live init process";
  // The statistics' own reads find the container's cgroup: the items read
  // from its files are those liblxc reads.
  std::shared_ptr<lxc::cgroupFileSource> files = driver_->cgroupFilesFor(pid);
  ASSERT_NE(files, nullptr);
  for (const char* item : {"memory.limit_in_bytes", "cpu.shares"}) {
    SCOPED_TRACE(item);
    std::optional<std::string> text = files->read(item);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(lxc::cgroupLines(*text), (*container)->ReadCgroupItem(item));
  }
  EXPECT_FALSE(files->gone());

  // One sample with measured memory and CPU fields.
  {
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    auto stream = driver_->TaskStats(ctx, task->ID, 1s);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    common::ChannelStatus st;
    auto sample = (*stream)->Recv(&st, {}, kPatience);
    ASSERT_TRUE(sample.has_value());
    const auto& usage = *(*sample)->ResourceUsage;
    EXPECT_EQ(usage.CpuStats->Measured,
              (std::vector<std::string>{"System Mode", "User Mode", "Percent"}));
    EXPECT_EQ(usage.MemoryStats->Measured.size(), 6u);
    EXPECT_GT(usage.MemoryStats->MaxUsage, 0u) << "the container's cgroup has used memory";
    EXPECT_GE(usage.CpuStats->TotalTicks, 0.0);
    EXPECT_GT((*sample)->Timestamp, 0);
    // A second sample follows at the interval.
    auto next = (*stream)->Recv(&st, {}, kPatience);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT((*next)->Timestamp, (*sample)->Timestamp);
    cancel();
    while ((*stream)->Recv(&st, {}, kPatience).has_value()) {
    }
    EXPECT_EQ(st, common::ChannelStatus::kClosed);
  }

  // busybox's init ignores the halt signal: the short clean shutdown runs
  // out and the forced stop ends the container.
  auto [wctx, wcancel] = common::Context::WithCancel(nullptr);
  auto waited = driver_->WaitTask(wctx, task->ID);
  ASSERT_TRUE(waited.ok());
  ASSERT_TRUE(driver_->StopTask(task->ID, 1s, "SIGTERM").ok());
  common::ChannelStatus st;
  auto result = (*waited)->Recv(&st, {}, kPatience);
  ASSERT_TRUE(result.has_value());
  // The forced stop's SIGKILL is what ended init.
  EXPECT_EQ((*result)->ExitCode, 137);
  EXPECT_EQ((*result)->Signal, 9);
  EXPECT_FALSE((*result)->OOMKilled);
  wcancel();
  status = Inspect(*driver_, task->ID);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->State, drivers::kTaskStateExited);
  EXPECT_FALSE(status->CompletedAt.IsZero());

  ASSERT_TRUE(WaitFor([&] { return ContainerStopped(name + "-a1"); }));
  ASSERT_TRUE(driver_->DestroyTask(task->ID, false).ok());
  EXPECT_FALSE(ContainerOnDisk(name + "-a1")) << "destroy removes the stopped container";
  // The stopped container's cgroup is gone, and its open files say so.
  EXPECT_FALSE(files->read("cpuacct.stat").has_value());
  EXPECT_TRUE(files->gone());
  EXPECT_FALSE(driver_->InspectTask(task->ID).ok());

  // The same task starts again in the same allocation.
  auto again = Start(*driver_, task);
  ASSERT_NE(again, nullptr);
  status = Inspect(*driver_, task->ID);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->State, drivers::kTaskStateRunning);
  ASSERT_TRUE(driver_->StopTask(task->ID, 1s, "").ok());
  ASSERT_TRUE(WaitFor([&] {
    auto s = Inspect(*driver_, task->ID);
    return s && s->State == drivers::kTaskStateExited;
  }));
  ASSERT_TRUE(WaitFor([&] { return ContainerStopped(name + "-a1"); }));
  ASSERT_TRUE(driver_->DestroyTask(task->ID, false).ok());
  EXPECT_FALSE(ContainerOnDisk(name + "-a1"));
}

TEST_F(RealTasksTest, SecondDriverRecoversARunningContainerFromItsHandle) {
  const std::string name = "rec" + Unique();
  auto task = Task(name, "b2");
  auto handle = Start(*driver_, task);
  ASSERT_NE(handle, nullptr);
  auto original = Inspect(*driver_, task->ID);
  ASSERT_NE(original, nullptr);

  auto second = NewDriver();
  ASSERT_TRUE(second->RecoverTask(handle).ok());
  auto status = Inspect(*second, task->ID);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->State, drivers::kTaskStateRunning);
  EXPECT_EQ(status->DriverAttributes.at("pid"), original->DriverAttributes.at("pid"));
  EXPECT_TRUE(status->StartedAt.Equal(original->StartedAt));

  // A handle of the pre-plugin task runner names the same container in its
  // JSON record; its recorded directory is not the one used.
  {
    auto legacyDriver = NewDriver();
    auto legacy = std::make_shared<drivers::TaskHandle>();
    legacy->Version = 0;
    legacy->Config = task;
    legacy->DriverState =
        R"({"containername":")" + name + R"(-b2","LxcPath":"/nonexistent/lxc","Image":"x"})";
    ASSERT_TRUE(legacyDriver->RecoverTask(legacy).ok());
    auto recovered = Inspect(*legacyDriver, task->ID);
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(recovered->State, drivers::kTaskStateRunning);
    EXPECT_EQ(recovered->DriverAttributes.at("pid"), original->DriverAttributes.at("pid"));
    EXPECT_TRUE(recovered->StartedAt.IsZero());
  }

  // The recovered task is stopped, waited on and destroyed like a started one.
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto waited = second->WaitTask(ctx, task->ID);
  ASSERT_TRUE(waited.ok());
  ASSERT_TRUE(second->StopTask(task->ID, 1s, "").ok());
  common::ChannelStatus st;
  ASSERT_TRUE((*waited)->Recv(&st, {}, kPatience).has_value());
  cancel();
  ASSERT_TRUE(WaitFor([&] { return ContainerStopped(name + "-b2"); }));
  ASSERT_TRUE(second->DestroyTask(task->ID, false).ok());
  EXPECT_FALSE(ContainerOnDisk(name + "-b2"));

  // Recovering the handle of a container that is gone gives an exited task.
  auto third = NewDriver();
  ASSERT_TRUE(third->RecoverTask(handle).ok());
  EXPECT_TRUE(WaitFor([&] {
    auto s = Inspect(*third, task->ID);
    return s && s->State == drivers::kTaskStateExited;
  }));
}

TEST_F(RealTasksTest, FailedStartAfterCreateLeavesNoContainer) {
  const std::string name = "bad" + Unique();
  auto task = Task(name, "c3");
  // A mount whose task path leaves the container is refused before start.
  auto mount = std::make_shared<drivers::MountConfig>();
  mount->HostPath = root_;
  mount->TaskPath = "/..";
  task->Mounts.push_back(mount);
  auto started = driver_->StartTask(task);
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(ContainerOnDisk(name + "-c3")) << started.error().message();
  EXPECT_FALSE(driver_->InspectTask(task->ID).ok());
}

}  // namespace
