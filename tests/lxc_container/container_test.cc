// The container reference and the container preparation against real
// containers made by the installed liblxc from the offline "busybox"
// template, each under a fresh container directory with a unique name.
// Every container made here is stopped and destroyed when its test ends,
// whether the test passed or not.
#include "lxc/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lxc/api_real.h"
#include "lxc/exit_record.h"
#include "lxc/exit_status.h"
#include "lxc/lxc.h"
#include "lxc_driver_base/test_util.h"

namespace lxc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creating or starting a container may take long on a loaded machine.
constexpr auto kContainerPatience = std::chrono::seconds(180);

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kContainerPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RealContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "real containers need root";
    ASSERT_FALSE(tmp_.path().empty());
    lxc_path_ = tmp_.path() + "/lxc";
    std::filesystem::create_directories(lxc_path_);
  }

  // Stops and destroys every container named here, through liblxc itself.
  void TearDown() override {
    for (const std::string& name : names_) {
      RealLxcApi api;
      std::unique_ptr<ContainerApi> c = api.NewContainer(name, lxc_path_);
      if (!c) continue;
      // liblxc's stop returns before the container is reported stopped, and
      // a container still reported running cannot be destroyed.
      if (c->IsRunning()) c->Stop();
      WaitFor([&] { return !c->IsRunning(); });
      if (c->IsDefined()) c->Destroy();
    }
  }

  // A unique container name, remembered for the clean-up.
  std::string NewName(const std::string& prefix = "lxca") {
    std::string name = prefix + "-" + lxctest::UniqueSuffix();
    names_.push_back(name);
    return name;
  }

  ContainerPtr OpenAndCreate(const std::string& name) {
    common::Result<ContainerPtr> c = Container::Open(*RealApi(), name, lxc_path_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    TemplateOptions options;
    options.Template = "busybox";
    common::Error err = (*c)->Create(options);
    EXPECT_TRUE(err.ok()) << err.message();
    return *c;
  }

  lxctest::TempDir tmp_;
  std::string lxc_path_;
  std::vector<std::string> names_;
};

TEST_F(RealContainerTest, LifeCycleWithChecks) {
  const std::string name = NewName();
  const std::string quoted = common::Quote(name);
  common::Result<ContainerPtr> opened = Container::Open(*RealApi(), name, lxc_path_);
  ASSERT_TRUE(opened.ok());
  ContainerPtr c = *opened;
  EXPECT_EQ(c->Name(), name);
  EXPECT_FALSE(c->Defined());
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(c->InitPid(), -1);
  EXPECT_EQ(c->Destroy().message(), "container is not defined: " + quoted);
  EXPECT_EQ(c->Stop().error.message(), "container is not running: " + quoted);

  TemplateOptions options;
  options.Template = "busybox";
  ASSERT_TRUE(c->Create(options).ok());
  EXPECT_TRUE(c->Defined());
  EXPECT_TRUE(std::filesystem::is_directory(lxc_path_ + "/" + name + "/rootfs"));
  EXPECT_EQ(c->Create(options).message(), "container already defined: " + quoted);
  // A second reference to the same container sees it defined on disk.
  ContainerPtr again = *Container::Open(*RealApi(), name, lxc_path_);
  EXPECT_EQ(again->Create(options).message(), "container already defined: " + quoted);

  ASSERT_TRUE(configureContainerNetwork(*c).ok());
  EXPECT_EQ(c->Shutdown(std::chrono::seconds(1)).error.message(),
            "container is not running: " + quoted);
  EXPECT_EQ(c->SetMemoryLimit("memory.limit_in_bytes", "268435456").message(),
            "container is not running: " + quoted);

  ASSERT_TRUE(c->Start().ok());
  ASSERT_TRUE(WaitFor([&] { return c->Running() && c->InitPid() > 0; }));
  const int pid = c->InitPid();
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(c->Start().message(), "container is already running: " + quoted);
  EXPECT_EQ(c->Destroy().message(), "container is already running: " + quoted);

  std::vector<std::string> cpu = c->ReadCgroupItem("cpuacct.stat");
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_THAT(cpu[0], StartsWith("user "));
  EXPECT_THAT(cpu[1], StartsWith("system "));
  ASSERT_TRUE(c->SetMemoryLimit("memory.limit_in_bytes", "268435456").ok());
  EXPECT_EQ(c->ReadCgroupItem("memory.limit_in_bytes"), std::vector<std::string>{"268435456"});
  ASSERT_TRUE(c->SetCgroupItem("cpu.shares", "512").ok());
  EXPECT_EQ(c->ReadCgroupItem("cpu.shares"), std::vector<std::string>{"512"});
  EXPECT_EQ(c->SetCgroupItem("no.such.item", "1").message(),
            "setting cgroup item for the container failed");
  EXPECT_EQ(c->ReadCgroupItem("no.such.item"), std::vector<std::string>{""});

  // busybox's init ignores the halt signal: the clean shutdown runs out of
  // time and the container is stopped outright.
  StopResult shutdown = c->Shutdown(std::chrono::seconds(1));
  if (!shutdown.stopped()) {
    EXPECT_EQ(shutdown.error.message(), "shutting down the container failed");
  }
  if (c->Running()) {
    // A late clean shutdown may still end the container before the stop.
    StopResult stop = c->Stop();
    if (!stop.stopped()) {
      EXPECT_EQ(stop.outcome, StopOutcome::kWasNotRunning) << stop.error.message();
    }
  }
  ASSERT_TRUE(WaitFor([&] { return !c->Running(); }));
  EXPECT_EQ(c->InitPid(), -1);
  for (StopResult stopped : {c->Stop(), c->Shutdown(std::chrono::seconds(1))}) {
    EXPECT_EQ(stopped.outcome, StopOutcome::kWasNotRunning);
    EXPECT_EQ(stopped.error.message(), "container is not running: " + quoted);
  }

  ASSERT_TRUE(c->Destroy().ok());
  EXPECT_FALSE(c->Defined());
  EXPECT_FALSE(std::filesystem::exists(lxc_path_ + "/" + name));
  EXPECT_EQ(c->Destroy().message(), "container is not defined: " + quoted);
}

TEST_F(RealContainerTest, LiblxcRefusesTheLegacyKeysAndTakesTheCurrentOnes) {
  const std::string name = NewName();
  ContainerPtr c = *Container::Open(*RealApi(), name, lxc_path_);
  // The legacy names alone are refused by this liblxc ...
  EXPECT_FALSE(c->SetConfigItem("lxc.loglevel", "INFO").ok());
  EXPECT_FALSE(c->SetConfigItem("lxc.network.type", "none").ok());
  // ... and the fallback sets the current ones.
  EXPECT_TRUE(c->SetConfigItemWithFallback("lxc.loglevel", "lxc.log.level", "INFO").ok());
  EXPECT_TRUE(
      c->SetConfigItemWithFallback("lxc.logfile", "lxc.log.file", tmp_.path() + "/x.log").ok());
  EXPECT_EQ(c->SetConfigItemWithFallback("lxc.no.such", "lxc.still.no.such", "1").message(),
            "setting config item for the container failed");
}

// The cgroup version of this machine, from its cgroup files alone: a
// unified root has cgroup.controllers, a v1 node a memory hierarchy.
CgroupVersion MachineCgroupVersion() {
  return std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")
             ? CgroupVersion::kV1
             : CgroupVersion::kV2;
}

// Before it runs a container follows the node's guess; once it runs, what
// liblxc answers for it, whatever the guess was.
TEST_F(RealContainerTest, CgroupVersionIsConfirmedByLiblxcOnceRunning) {
  const std::string name = NewName();
  ContainerPtr c = OpenAndCreate(name);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(configureContainerNetwork(*c).ok());
  std::vector<ContainerPtr> refs;
  for (CgroupVersion guess : {CgroupVersion::kV1, CgroupVersion::kV2}) {
    ContainerPtr ref = *Container::Open(*RealApi(), name, lxc_path_);
    ref->SetNodeCgroupVersion(guess);
    EXPECT_EQ(ref->CgroupItemVersion(), guess) << cgroupVersionName(guess);
    refs.push_back(ref);
  }
  ASSERT_TRUE(c->Start().ok());
  ASSERT_TRUE(WaitFor([&] { return c->Running() && c->InitPid() > 0; }));
  for (const ContainerPtr& ref : refs) {
    EXPECT_EQ(ref->CgroupItemVersion(), MachineCgroupVersion());
  }
  ASSERT_TRUE(c->Stop().stopped());
  ASSERT_TRUE(WaitFor([&] { return !c->Running(); }));
}

// A task's container prepared, created, mounted and started as task start
// does it: the log file, the mounts (one with a space in its path), the
// device and the volume are really there.
TEST_F(RealContainerTest, PreparedTaskContainerRunsWithItsMounts) {
  const std::string alloc = "a" + lxctest::UniqueSuffix();
  auto task = lxctest::MakeTask("lxca", alloc, tmp_.path() + "/alloc");
  names_.push_back(containerName(*task));
  const drivers::TaskDir dirs = task->TaskDir();
  for (const std::string& d : {dirs.LocalDir, dirs.SharedAllocDir, dirs.SecretsDir}) {
    std::filesystem::create_directories(d);
  }
  std::ofstream(dirs.LocalDir + "/marker") << "local";
  const std::string spaced = tmp_.path() + "/host data";
  std::filesystem::create_directories(spaced);
  std::ofstream(spaced + "/file") << "spaced";
  std::filesystem::create_directories(dirs.Dir + "/vol");
  std::ofstream(dirs.Dir + "/vol/file") << "volume";
  task->Mounts = {
      std::make_shared<drivers::MountConfig>(drivers::MountConfig{"/srv/host data", spaced, true})};
  task->Devices = {std::make_shared<drivers::DeviceConfig>(
      drivers::DeviceConfig{"/dev/lxca-null", "/dev/null", "rwm"})};
  TaskConfig options;
  options.Template = "busybox";
  options.LogLevel = "trace";
  options.Volumes = {"vol:/srv/vol"};

  lxctest::CapturedLog log;
  common::Result<ContainerPtr> prepared =
      initializeContainer(*RealApi(), lxc_path_, *task, options);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  ContainerPtr c = *prepared;
  ASSERT_TRUE(c->Create(templateOptions(options)).ok());
  ASSERT_TRUE(configureContainerNetwork(*c).ok());
  common::Error mounted = mountVolumes(*c, *task, options, false, log.logger);
  ASSERT_TRUE(mounted.ok()) << mounted.message();
  ASSERT_TRUE(c->Start().ok());
  ASSERT_TRUE(WaitFor([&] { return c->Running() && c->InitPid() > 0; }));
  ASSERT_TRUE(setResourceLimits(*c, *task).ok());

  // The container's file system, seen through its init process.
  const std::string root = "/proc/" + std::to_string(c->InitPid()) + "/root";
  EXPECT_EQ(ReadFile(root + "/local/marker"), "local");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/alloc"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/secrets"));
  EXPECT_EQ(ReadFile(root + "/srv/host data/file"), "spaced");
  EXPECT_EQ(ReadFile(root + "/srv/vol/file"), "volume");
  struct stat st;
  ASSERT_EQ(stat((root + "/dev/lxca-null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Read-only mount: writing fails inside.
  EXPECT_FALSE(std::ofstream(root + "/srv/host data/new").good());

  // The log settings reached liblxc under their current names.
  const std::string log_file = dirs.Dir + "/lxca-lxc.log";
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(log_file).empty(); })) << log_file;
  EXPECT_EQ(c->ReadCgroupItem("memory.limit_in_bytes"), std::vector<std::string>{"268435456"});
  EXPECT_EQ(c->ReadCgroupItem("cpu.shares"), std::vector<std::string>{"512"});

  ASSERT_TRUE(c->Stop().stopped());
  ASSERT_TRUE(WaitFor([&] { return !c->Running(); }));
  ASSERT_TRUE(c->Destroy().ok());
}

// The container's monitor runs under this test executable (its entry
// serves the monitor mode) and records how init ended, as liblxc hands it
// over: an init that exits by itself with a status and one killed by a
// signal come back exactly.
TEST_F(RealContainerTest, MonitorRecordsHowInitEnded) {
  struct Case {
    const char* name;
    const char* init;  // a script in the root file system; none: busybox's init
    int exitCode;
    int signal;
  };
  const Case cases[] = {
      {"exits 7", "#!/bin/sh\nexit 7\n", 7, 0},
      {"exits 0", "#!/bin/sh\nexit 0\n", 0, 0},
      {"killed", nullptr, 137, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = NewName();
    ContainerPtr container = OpenAndCreate(name);
    ASSERT_NE(container, nullptr);
    ASSERT_TRUE(configureContainerNetwork(*container).ok());
    if (c.init != nullptr) {
      const std::string script = lxc_path_ + "/" + name + "/rootfs/init-script";
      std::ofstream(script) << c.init;
      ASSERT_EQ(chmod(script.c_str(), 0755), 0);
      ASSERT_TRUE(container->SetConfigItem("lxc.init.cmd", "/init-script").ok());
    }
    ASSERT_TRUE(container->Start().ok()) << container->StartFailure();
    if (c.init == nullptr) {
      ASSERT_TRUE(WaitFor([&] { return container->InitPid() > 0; }));
      const int pid = container->InitPid();
      // The monitor hands init no ignored signal of its own (ignored
      // signals survive exec): SIGPIPE in particular must end a writer.
      std::string ignored;
      std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
      }
      ASSERT_FALSE(ignored.empty());
      EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    common::Result<std::optional<ExitRecord>> record = std::optional<ExitRecord>();
    ASSERT_TRUE(WaitFor([&] {
      record = readExitRecord(container->Directory());
      return !record.ok() || record->has_value();
    }));
    ASSERT_TRUE(record.ok()) << record.error().message();
    drivers::ExitResult result = exitResultFromRecord(**record);
    EXPECT_EQ(result.ExitCode, c.exitCode);
    EXPECT_EQ(result.Signal, c.signal);
    EXPECT_FALSE(result.OOMKilled);
    EXPECT_EQ((*record)->oomKills, 0u);
    EXPECT_FALSE(container->Running());
  }
}

// A monitor that cannot start the container says so, and the start fails
// at once instead of waiting for a container that never runs.
TEST_F(RealContainerTest, MonitorsStartFailureReachesTheCaller) {
  const std::string name = NewName();
  ContainerPtr container = OpenAndCreate(name);
  ASSERT_NE(container, nullptr);
  ASSERT_TRUE(configureContainerNetwork(*container).ok());
  ASSERT_TRUE(container->SetConfigItem("lxc.rootfs.path", "dir:" + lxc_path_ + "/missing").ok());
  common::Error err = container->Start();
  EXPECT_EQ(err.message(), "starting the container failed");
  EXPECT_EQ(container->StartFailure(), "liblxc could not start the container");
  EXPECT_FALSE(container->Running());
  EXPECT_FALSE(std::filesystem::exists(container->Directory() + "/" + kExitRecordFile));
  EXPECT_FALSE(std::filesystem::exists(container->Directory() + "/" + kMonitorPidFile));
}

}  // namespace
}  // namespace lxc
