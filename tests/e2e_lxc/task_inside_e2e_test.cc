// What a running busybox task sees inside its container (its directories,
// mounts, volumes, devices and the node's network), recovery after the
// plugin process was killed outright, and the starts that are refused with
// their texts. Real containers through the real plugin binary; needs root,
// liblxc and the busybox template.
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/lxc_task_fixture.h"
#include "testhost/containers.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

// The value of one "Key:\tvalue" line of /proc/<pid>/status.
std::string StatusField(const std::string& pid, const std::string& key) {
  std::istringstream in(ReadText("/proc/" + pid + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return "";
}

std::string ReadLink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  return ec ? "error: " + ec.message() : target.string();
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

class TaskInsideTest : public LxcTaskFixture {
 protected:
  void TearDown() override {
    for (pid_t pid : helpers_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    LxcTaskFixture::TearDown();
  }

  // A busy loop inside the container, killed at the end of the test.
  void StartBusyLoop(const std::string& container) {
    pid_t busy = SpawnTool(Attach(container, {"/bin/sh", "-c", "while :; do :; done"}));
    ASSERT_GT(busy, 0);
    helpers_.push_back(busy);
  }

  std::vector<pid_t> helpers_;  // background tools, killed at the end
};

std::string ContainerOf(const driverpb::TaskConfig& tc) {
  return ContainerName(tc.name(), tc.alloc_id());
}

TEST_F(TaskInsideTest, TaskDirsMountsVolumesAndDevicesAreInside) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  const std::string shared = Scratch() + "/shared";
  std::filesystem::create_directories(shared);
  std::ofstream(shared + "/from-host") << "host\n";
  // /dev/fuse where the node has it (not in busybox's own device list);
  // /dev/null otherwise.
  const std::string device = access("/dev/fuse", F_OK) == 0 ? "/dev/fuse" : "/dev/null";
  struct stat dev_st;
  ASSERT_EQ(stat(device.c_str(), &dev_st), 0);

  TaskDescription task = Busybox();
  task.mounts = {{"/mnt/shared", shared, true}};
  task.devices = {{device, device, "rwm"}};
  task.config["volumes"] = {"data:/srv/data"};
  AllocDir dir;
  driverpb::TaskConfig tc = NewTask(host, task, &dir);
  const std::string container = ContainerOf(tc);
  std::filesystem::create_directories(dir.TaskDir() + "/data");
  std::ofstream(dir.TaskDir() + "/data/from-volume") << "volume\n";

  ASSERT_TRUE(Start(host, tc));
  auto inspect = host->client().InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  ASSERT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
  const std::string pid = inspect.reply.driver().attributes().at("pid");
  ASSERT_GT(std::stoi(pid), 0);
  const std::string root = "/proc/" + pid + "/root";

  for (const char* inside :
       {"/local", "/alloc", "/secrets", "/mnt/shared/from-host", "/srv/data/from-volume"}) {
    EXPECT_TRUE(std::filesystem::exists(root + inside)) << inside;
  }
  // The mount is read-only inside.
  EXPECT_NE(access((root + "/mnt/shared/from-host").c_str(), W_OK), 0);
  struct stat inside_st;
  ASSERT_EQ(stat((root + device).c_str(), &inside_st), 0) << device;
  EXPECT_TRUE(S_ISCHR(inside_st.st_mode));
  EXPECT_EQ(inside_st.st_rdev, dev_st.st_rdev);

  // The node's network namespace.
  EXPECT_EQ(ReadLink("/proc/" + pid + "/ns/net"), ReadLink("/proc/self/ns/net"));

  const std::string allowed = "c " + std::to_string(major(dev_st.st_rdev)) + ":" +
                              std::to_string(minor(dev_st.st_rdev)) + " rwm";
  // The container runs with the allow rule. The busybox container denies
  // no device to begin with, so its cgroup may list the rule itself or
  // the allow-everything line that covers it; either way the device is open
  // to the container.
  std::string rules = RunningConfigItem(container, "lxc.cgroup.devices.allow");
  EXPECT_TRUE(HasLine(rules, allowed)) << allowed << " not in:\n" << rules;
  std::string list = CgroupValue(container, "devices.list");
  EXPECT_TRUE(HasLine(list, allowed) || HasLine(list, "a *:* rwm"))
      << allowed << " not allowed by:\n"
      << list;

  StopAndDestroy(host, tc.id(), container);
  // The volume's data is the task's and stays.
  EXPECT_TRUE(std::filesystem::exists(dir.TaskDir() + "/data/from-volume"));
}

TEST_F(TaskInsideTest, RecoveryAfterThePluginIsKilled) {
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  driverpb::TaskConfig tc = NewTask(first, Busybox());
  const std::string container = ContainerOf(tc);
  std::optional<driverpb::TaskHandle> handle = Start(first, tc);
  ASSERT_TRUE(handle);
  auto before = first->client().InspectTask(tc.id());
  ASSERT_TRUE(before.ok()) << StatusText(before.status);

  // No shutdown: the plugin dies at once, the container stays.
  ASSERT_TRUE(KillPlugin(first));
  ASSERT_TRUE(Look(container).running);

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  PluginClient& client = second->client();
  auto r = Recover(second, tc.id(), *handle);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);

  auto inspect = client.InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
  EXPECT_EQ(inspect.reply.task().started_at(), before.reply.task().started_at());
  const pid_t init_pid = Look(container).init_pid;
  EXPECT_GT(init_pid, 0);
  EXPECT_EQ(inspect.reply.driver().attributes().at("pid"), std::to_string(init_pid));

  StopAndDestroy(second, tc.id(), container);
}

TEST_F(TaskInsideTest, FailuresWithTheirTexts) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  const std::string regular = Scratch() + "/not-a-device";
  std::ofstream(regular) << "plain\n";
  std::string online_cpus = ReadText("/sys/devices/system/cpu/online");
  while (!online_cpus.empty() && online_cpus.back() == '\n') online_cpus.pop_back();

  struct Case {
    const char* label;
    std::function<void(TaskDescription*)> shape;
    std::string message;  // empty: filled from the container name below
    bool disable_volumes = false;
    bool predefine = false;
    std::string task_name;  // set in the message after the allocation is made
  };
  const std::vector<Case> cases = {
      {"already defined", [](TaskDescription*) {}, "", false, true, ""},
      {"absolute volume, volumes disabled",
       [](TaskDescription* t) { t->config["volumes"] = {"/srv/host-data:/srv/data"}; },
       "absolute bind-mount volume in config but volumes are disabled", true, false, ""},
      {"not a device node",
       [&](TaskDescription* t) {
         t->devices = {{"/dev/plain", regular, "rwm"}};
       },
       "not a device node", false, false, ""},
      {"rootfs template argument",
       [](TaskDescription* t) { t->config["template_args"] = {"--rootfs=/x"}; },
       "invalid template argument \"--rootfs=/x\": must not set the container's path, name, "
       "root file system or id mapping",
       false, false, ""},
      {"task name with a slash", [](TaskDescription*) {},
       "invalid task name \"a/b\": must not contain \"/\"", false, false, "a/b"},
      {"a CPU the node does not have", [](TaskDescription* t) { t->cpuset_cpus = "4095"; },
       "invalid cpuset_cpus \"4095\": CPU 4095 is not online (online: " + online_cpus + ")", false,
       false, ""},
      {"OOM adjustment out of range", [](TaskDescription* t) { t->oom_score_adj = 1001; },
       "invalid oom_score_adj 1001: must be within -1000..1000", false, false, ""},
      {"variable name with =",
       [](TaskDescription* t) {
         t->env = {{"A=B", "1"}};
       },
       "invalid environment variable name \"A=B\": must not contain \"=\"", false, false, ""},
      {"value with a line break",
       [](TaskDescription* t) {
         t->env = {{"X", "1\nlxc.x = y"}};
       },
       "invalid value of environment variable \"X\": must not contain a line break", false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.disable_volumes) {
      common::Error err = host->Configure(PluginConfig({{"volumes_enabled", false}}));
      ASSERT_FALSE(err) << err.message();
    }
    TaskDescription task = Busybox();
    c.shape(&task);
    const bool valid_name = c.task_name.empty();
    driverpb::TaskConfig tc = NewTask(host, task);
    if (!valid_name) tc.set_name(c.task_name);
    const std::string container = ContainerName(task.name, task.alloc_id);
    std::string message = c.message;
    if (c.predefine) {
      ASSERT_EQ(RunTool({"lxc-create", "-P", lxc_path_, "-t", "busybox", "-n", container}), 0);
      message =
          "unable to create container: container already defined: " + common::Quote(container);
    }
    auto start = host->client().StartTask(tc);
    EXPECT_EQ(start.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(start.message(), message);
    EXPECT_EQ(host->client().InspectTask(tc.id()).message(), "task not found for given id");
    if (valid_name) {
      EXPECT_FALSE(Look(container).running);
      // Only the container made beforehand is left; it is not the task's.
      EXPECT_EQ(Look(container).defined, c.predefine);
    }
    if (c.disable_volumes) {
      common::Error err = host->Configure(PluginConfig());
      ASSERT_FALSE(err) << err.message();
    }
  }
  EXPECT_FALSE(host->CheckHealth());
}

TEST_F(TaskInsideTest, BusyTaskShowsItsCpuLoad) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, Busybox());
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));

  StartBusyLoop(container);

  // One busy loop keeps one CPU near 100 percent; a loaded node gives it
  // less, hence the low bound.
  auto stats = host->client().TaskStats(tc.id(), std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  double highest = 0;
  while (highest <= 20 && std::chrono::steady_clock::now() < deadline) {
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    highest = std::max(highest, s.stats().agg_resource_usage().cpu().percent());
  }
  stats->Cancel();
  EXPECT_GT(highest, 20.0);

  StopAndDestroy(host, tc.id(), container);
}

// Each tty is a pseudo-terminal from the node's shared pool: the container
// gets only the one its init runs a getty on, besides its console.
TEST_F(TaskInsideTest, TheContainerHasOneTtyBesidesItsConsole) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, Busybox());
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));

  EXPECT_EQ(RunningConfigItem(container, "lxc.tty.max"), "1");
  struct Case {
    const char* device;
    int exitCode;  // of "test -c" inside the container
  } cases[] = {{"/dev/tty1", 0}, {"/dev/console", 0}, {"/dev/tty2", 1}, {"/dev/tty5", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(RunTool(Attach(container, {"/bin/test", "-c", c.device})), c.exitCode);
  }
  StopAndDestroy(host, tc.id(), container);
}

// Two streams opened together on one busy task are sampled at nearly the
// same moments; each rates its own counters, so both report the load and
// neither a rate that one busy loop cannot reach.
TEST_F(TaskInsideTest, TwoStreamsOnOneBusyTaskBothShowItsLoad) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, Busybox());
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));

  StartBusyLoop(container);
  // The loop is running once the task's counters grow between two samples.
  auto probe = host->client().TaskStats(tc.id(), std::chrono::milliseconds(200));
  ASSERT_TRUE(Eventually(
      [&] {
        driverpb::TaskStatsResponse s;
        return probe->Next(&s) && s.stats().agg_resource_usage().cpu().percent() > 20;
      },
      std::chrono::seconds(60)));
  probe->Cancel();

  auto first = host->client().TaskStats(tc.id(), std::chrono::milliseconds(500));
  auto second = host->client().TaskStats(tc.id(), std::chrono::milliseconds(500));
  constexpr int kSamples = 10;
  for (auto* stream : {&first, &second}) {
    std::vector<double> seen;
    driverpb::TaskStatsResponse s;
    // The first sample of a stream only primes its trackers.
    ASSERT_TRUE((*stream)->Next(&s)) << StatusText((*stream)->Finish());
    for (int i = 0; i < kSamples; ++i) {
      ASSERT_TRUE((*stream)->Next(&s)) << StatusText((*stream)->Finish());
      seen.push_back(s.stats().agg_resource_usage().cpu().percent());
    }
    std::string shown;
    for (double p : seen) shown += std::to_string(static_cast<int>(p)) + " ";
    SCOPED_TRACE(shown);
    // A loaded node may give the loop less than a whole CPU now and then,
    // but not most of the time; a rate far over one CPU is a miscount.
    const auto loaded = std::count_if(seen.begin(), seen.end(), [](double p) { return p > 20; });
    EXPECT_GE(loaded, kSamples / 2);
    EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 150.0);
  }
  first->Cancel();
  second->Cancel();

  StopAndDestroy(host, tc.id(), container);
}

// Reserved cores, the OOM priority and the environment are the init's from
// its first instruction on.
TEST_F(TaskInsideTest, CoresOomPriorityAndEnvironmentReachTheInit) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  TaskDescription task = Busybox();
  task.cpuset_cpus = "0-1";
  task.oom_score_adj = 500;
  task.env = {{"TARVO_ALLOC_ID", task.alloc_id}, {"GREETING", "hello world"}};
  driverpb::TaskConfig tc = NewTask(host, task);
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));
  auto inspect = host->client().InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  const std::string pid = inspect.reply.driver().attributes().at("pid");

  EXPECT_EQ(CgroupValue(container, "cpuset.cpus"), "0-1");
  EXPECT_EQ(StatusField(pid, "Cpus_allowed_list"), "0-1");
  EXPECT_EQ(ReadText("/proc/" + pid + "/oom_score_adj"), "500\n");
  std::vector<std::string> environment;
  std::istringstream entries(ReadText("/proc/" + pid + "/environ"));
  for (std::string entry; std::getline(entries, entry, '\0');) environment.push_back(entry);
  for (const std::string& want :
       {"TARVO_ALLOC_ID=" + task.alloc_id, std::string("GREETING=hello world")}) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), want), environment.end()) << want;
  }

  StopAndDestroy(host, tc.id(), container);
}

// Two busy loops would take two CPUs; a quota of half a period holds them
// at about half of one.
TEST_F(TaskInsideTest, HardCpuLimitHoldsABusyTaskAtItsQuota) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  TaskDescription task = Busybox();
  task.cpu_quota = 50000;
  task.cpu_period = 100000;
  driverpb::TaskConfig tc = NewTask(host, task);
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));
  EXPECT_EQ(CgroupValue(container, "cpu.cfs_period_us"), "100000");
  EXPECT_EQ(CgroupValue(container, "cpu.cfs_quota_us"), "50000");

  for (int i = 0; i < 2; ++i) {
    StartBusyLoop(container);
  }
  // Once the loops run, every sample stays near the quota; a loaded node may
  // give them less, hence the low bound.
  auto stats = host->client().TaskStats(tc.id(), std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::vector<double> busy_samples;
  while (busy_samples.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    const double percent = s.stats().agg_resource_usage().cpu().percent();
    if (percent > 20 || !busy_samples.empty()) busy_samples.push_back(percent);
  }
  stats->Cancel();
  ASSERT_EQ(busy_samples.size(), 6u) << "the loops never showed";
  // The first busy sample may span the loops' start.
  for (size_t i = 1; i < busy_samples.size(); ++i) {
    EXPECT_GT(busy_samples[i], 25.0) << i;
    EXPECT_LT(busy_samples[i], 75.0) << i;
  }

  StopAndDestroy(host, tc.id(), container);
}

}  // namespace
}  // namespace e2e
