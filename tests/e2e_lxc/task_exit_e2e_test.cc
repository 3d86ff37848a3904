// How a real busybox task ends, as the host learns it through the real
// plugin binary: killed from outside (with and without a plugin running),
// out of memory, stopped with and without a grace period; and that no
// cgroup of a task's container is left behind in any hierarchy. Needs root,
// liblxc and the busybox template.
#include <dirent.h>
#include <gtest/gtest.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "e2e/plugin_fixture.h"
#include "testhost/containers.h"
#include "testhost/schema.h"
#include "testhost/task.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

constexpr auto kContainerDeadline = std::chrono::seconds(300);

pid_t InitPid(const std::string& lxc_path, const std::string& name) {
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return -1;
  pid_t pid = c->is_running(c) ? c->init_pid(c) : -1;
  lxc_container_put(c);
  return pid;
}

bool Running(const std::string& lxc_path, const std::string& name) {
  return InitPid(lxc_path, name) > 0;
}

// Every cgroup directory in any hierarchy under /sys/fs/cgroup whose name
// holds the container's name (the names are unique to the test).
std::vector<std::string> CgroupsOf(const std::string& name) {
  std::vector<std::string> found;
  std::vector<std::string> hierarchies = {"/sys/fs/cgroup"};
  if (DIR* root = opendir("/sys/fs/cgroup")) {
    while (dirent* e = readdir(root)) {
      if (e->d_name[0] != '.') hierarchies.push_back(std::string("/sys/fs/cgroup/") + e->d_name);
    }
    closedir(root);
  }
  for (const std::string& h : hierarchies) {
    DIR* dir = opendir(h.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry.find(name) != std::string::npos) found.push_back(h + "/" + entry);
    }
    closedir(dir);
  }
  return found;
}

class TaskExitTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "real containers need root";
    lxc_path_ = Scratch() + "/lxc";
    std::filesystem::create_directories(lxc_path_);
  }

  void TearDown() override {
    for (const std::string& name : containers_) {
      common::Error err = RemoveContainer(lxc_path_, name);
      EXPECT_FALSE(err) << err.message();
    }
    PluginFixture::TearDown();
  }

  PluginHost* StartPlugin() {
    LaunchOptions o = Options();
    o.deadlines.container = kContainerDeadline;
    PluginHost* host = Launch(o);
    if (host == nullptr) return nullptr;
    EXPECT_FALSE(host->CheckHealth());
    EXPECT_FALSE(host->OpenBroker());
    common::Error err = host->Configure(nlohmann::json{{"lxc_path", lxc_path_}});
    EXPECT_FALSE(err) << err.message();
    return err ? nullptr : host;
  }

  // A busybox task with a fresh allocation; its container's name is the
  // last of containers_.
  driverpb::TaskConfig NewTask(PluginHost* host, int64_t memory_mb = 256,
                               int64_t cpu_shares = 512) {
    TaskDescription task;
    task.name = "busybox";
    task.job_name = "e2e";
    task.task_group_name = "e2e";
    task.alloc_id = NewUniqueId("x");
    task.memory_mb = memory_mb;
    task.cpu_shares = cpu_shares;
    task.config = {{"template", "busybox"}};
    containers_.push_back(ContainerName(task.name, task.alloc_id));
    auto schema = host->client().TaskConfigSchema();
    EXPECT_TRUE(schema.ok()) << StatusText(schema.status);
    common::Result<std::string> bytes = EncodeWithSchema(schema.reply.spec(), task.config);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    common::Result<AllocDir> dir =
        AllocDir::Create(Scratch() + "/allocs", task.alloc_id, task.name);
    EXPECT_TRUE(dir.ok()) << dir.error().message();
    std::string id = task.alloc_id + "/" + task.name + "/" + NewUniqueId("t");
    return BuildTaskConfig(task, id, *dir, bytes.ok() ? *bytes : "");
  }

  // The exit result WaitTask delivers, or nullopt (the failure is added).
  std::optional<driverpb::ExitResult> Wait(PluginHost* host, const std::string& id,
                                           std::chrono::seconds deadline) {
    auto waited = host->client().WaitTask(id, deadline);
    EXPECT_TRUE(waited.ok()) << StatusText(waited.status);
    if (!waited.ok()) return std::nullopt;
    EXPECT_EQ(waited.reply.err(), "");
    return waited.reply.result();
  }

  // InspectTask once the task has exited.
  std::optional<driverpb::TaskStatus> Exited(PluginHost* host, const std::string& id) {
    std::optional<driverpb::TaskStatus> status;
    bool exited = Eventually(
        [&] {
          auto r = host->client().InspectTask(id);
          if (!r.ok()) return false;
          status = r.reply.task();
          return status->state() == driverpb::EXITED;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(exited);
    return exited ? status : std::nullopt;
  }

  void ExpectExit(PluginHost* host, const std::string& id, int64_t code, int64_t signal, bool oom) {
    std::optional<driverpb::ExitResult> result = Wait(host, id, std::chrono::seconds(120));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code(), code);
    EXPECT_EQ(result->signal(), signal);
    EXPECT_EQ(result->oom_killed(), oom);
    // InspectTask agrees.
    std::optional<driverpb::TaskStatus> status = Exited(host, id);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->result().exit_code(), code);
    EXPECT_EQ(status->result().signal(), signal);
    EXPECT_EQ(status->result().oom_killed(), oom);
  }

  void DestroyAndExpectNoCgroups(PluginHost* host, const std::string& id,
                                 const std::string& container, bool force = false) {
    auto destroy = host->client().DestroyTask(id, force);
    ASSERT_TRUE(destroy.ok()) << StatusText(destroy.status);
    EXPECT_FALSE(Running(lxc_path_, container));
    // The monitor ends a moment after the container has stopped.
    std::vector<std::string> left;
    EXPECT_TRUE(Eventually(
        [&] {
          left = CgroupsOf(container);
          return left.empty();
        },
        std::chrono::seconds(30)))
        << ::testing::PrintToString(left);
  }

  std::string lxc_path_;
  std::vector<std::string> containers_;
};

TEST_F(TaskExitTest, KilledFromOutsideIsSignalNine) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host);
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  // A running task has no exit yet.
  auto running = host->client().InspectTask(tc.id());
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running.reply.task().state(), driverpb::RUNNING);
  EXPECT_EQ(running.reply.task().result().signal(), 0);

  const pid_t init = InitPid(lxc_path_, container);
  ASSERT_GT(init, 0);
  ASSERT_EQ(kill(init, SIGKILL), 0);
  ExpectExit(host, tc.id(), 137, 9, false);
  DestroyAndExpectNoCgroups(host, tc.id(), container);
}

TEST_F(TaskExitTest, KilledWhileNoPluginRanIsRecordedForTheNextPlugin) {
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  driverpb::TaskConfig tc = NewTask(first);
  const std::string container = containers_.back();
  auto start = first->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << first->process().StderrText();
  const driverpb::TaskHandle handle = start.reply.handle();

  // The plugin dies at once; the container and its monitor live on.
  ASSERT_FALSE(first->process().Signal(SIGKILL));
  ASSERT_TRUE(first->process().Wait(std::chrono::seconds(60)).has_value());
  const pid_t init = InitPid(lxc_path_, container);
  ASSERT_GT(init, 0);
  ASSERT_EQ(kill(init, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !Running(lxc_path_, container); }));

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  driverpb::RecoverTaskRequest recover;
  recover.set_task_id(tc.id());
  *recover.mutable_handle() = handle;
  auto r = second->client().RecoverTask(recover);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  ExpectExit(second, tc.id(), 137, 9, false);
  DestroyAndExpectNoCgroups(second, tc.id(), container);
}

// busybox ignores the halt request: the stop ends init with SIGKILL, with
// a grace period or without one.
TEST_F(TaskExitTest, StopReportsTheSignalThatEndedInit) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  for (int seconds : {2, 0}) {
    SCOPED_TRACE(seconds);
    driverpb::TaskConfig tc = NewTask(host);
    const std::string container = containers_.back();
    auto start = host->client().StartTask(tc);
    ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
    auto stop = host->client().StopTask(tc.id(), std::chrono::seconds(seconds), "SIGTERM");
    ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
    EXPECT_TRUE(Eventually([&] { return !Running(lxc_path_, container); }));
    // The wait answers within a few seconds (one probe period), not after
    // the 10 seconds this call allows.
    std::optional<driverpb::ExitResult> result = Wait(host, tc.id(), std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->signal(), 9);
    EXPECT_EQ(result->exit_code(), 137);
    EXPECT_FALSE(result->oom_killed());
    DestroyAndExpectNoCgroups(host, tc.id(), container);
  }
}

TEST_F(TaskExitTest, OutOfMemoryKillIsReported) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, 32);
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  // A shell, run inside the task, that doubles a string until the kernel
  // kills it: far more than the task's 32 MB.
  auto hog = host->client().ExecTask(
      tc.id(), {"/bin/sh", "-c", "a=xxxxxxxxxxxxxxxx; while :; do a=$a$a; done"},
      std::chrono::seconds(120));
  ASSERT_TRUE(hog.ok()) << StatusText(hog.status);
  EXPECT_EQ(hog.reply.result().signal(), SIGKILL);
  EXPECT_EQ(hog.reply.result().exit_code(), 128 + SIGKILL);
  // The task itself lives on until it is stopped.
  EXPECT_TRUE(Running(lxc_path_, container));
  auto stop = host->client().StopTask(tc.id(), std::chrono::seconds(0), "");
  ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
  ExpectExit(host, tc.id(), 137, 9, true);
  DestroyAndExpectNoCgroups(host, tc.id(), container);
}

TEST_F(TaskExitTest, ForcedDestroyOfARunningTaskLeavesNoCgroup) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host);
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  ASSERT_FALSE(CgroupsOf(container).empty());
  DestroyAndExpectNoCgroups(host, tc.id(), container, true);
  EXPECT_EQ(host->client().InspectTask(tc.id()).message(), "task not found for given id");
}

// The kernel refuses a negative CPU weight once the container runs; the
// start's cleanup stops and destroys the container.
TEST_F(TaskExitTest, StartThatFailsOnceTheContainerRunsLeavesNoCgroup) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, 256, -5);
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  EXPECT_EQ(start.code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(start.message().rfind("unable to set cpu shares: ", 0), 0u) << start.message();
  EXPECT_FALSE(Running(lxc_path_, container));
  std::vector<std::string> left;
  EXPECT_TRUE(Eventually(
      [&] {
        left = CgroupsOf(container);
        return left.empty();
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace e2e
