// How a real busybox task ends, as the host learns it through the real
// plugin binary: killed from outside (with and without a plugin running),
// out of memory, stopped with and without a grace period; and that no
// cgroup of a task's container is left behind in any hierarchy. Needs root,
// liblxc and the busybox template.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "support/lxc_task_fixture.h"
#include "testhost/containers.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

class TaskExitTest : public LxcTaskFixture {
 protected:
  // A busybox task with a fresh allocation; its container's name is
  // ContainerOf(it).
  driverpb::TaskConfig NewTask(PluginHost* host, int64_t memory_mb = 256,
                               int64_t cpu_shares = 512) {
    TaskDescription task = Busybox("x");
    task.memory_mb = memory_mb;
    task.cpu_shares = cpu_shares;
    return LxcTaskFixture::NewTask(host, task);
  }

  void ExpectExit(PluginHost* host, const std::string& id, int64_t code, int64_t signal, bool oom) {
    std::optional<driverpb::ExitResult> result = WaitExit(host, id, std::chrono::seconds(120));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code(), code);
    EXPECT_EQ(result->signal(), signal);
    EXPECT_EQ(result->oom_killed(), oom);
    // InspectTask agrees.
    std::optional<driverpb::InspectTaskResponse> exited =
        WaitForState(host, id, driverpb::EXITED, std::chrono::seconds(120));
    ASSERT_TRUE(exited.has_value());
    const driverpb::TaskStatus& status = exited->task();
    EXPECT_EQ(status.result().exit_code(), code);
    EXPECT_EQ(status.result().signal(), signal);
    EXPECT_EQ(status.result().oom_killed(), oom);
  }
};

std::string ContainerOf(const driverpb::TaskConfig& tc) {
  return ContainerName(tc.name(), tc.alloc_id());
}

TEST_F(TaskExitTest, KilledFromOutsideIsSignalNine) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host);
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));
  // A running task has no exit yet.
  auto running = host->client().InspectTask(tc.id());
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running.reply.task().state(), driverpb::RUNNING);
  EXPECT_EQ(running.reply.task().result().signal(), 0);

  const pid_t init = Look(container).init_pid;
  ASSERT_GT(init, 0);
  ASSERT_EQ(kill(init, SIGKILL), 0);
  ExpectExit(host, tc.id(), 137, 9, false);
  DestroyAndExpectNothingLeft(host, tc.id(), container);
}

TEST_F(TaskExitTest, KilledWhileNoPluginRanIsRecordedForTheNextPlugin) {
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  driverpb::TaskConfig tc = NewTask(first);
  const std::string container = ContainerOf(tc);
  std::optional<driverpb::TaskHandle> handle = Start(first, tc);
  ASSERT_TRUE(handle);

  // The plugin dies at once; the container and its monitor live on.
  ASSERT_TRUE(KillPlugin(first));
  const pid_t init = Look(container).init_pid;
  ASSERT_GT(init, 0);
  ASSERT_EQ(kill(init, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !Look(container).running; }));

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  auto r = Recover(second, tc.id(), *handle);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  ExpectExit(second, tc.id(), 137, 9, false);
  DestroyAndExpectNothingLeft(second, tc.id(), container);
}

// busybox ignores the halt request: the stop ends init with SIGKILL, with
// a grace period or without one.
TEST_F(TaskExitTest, StopReportsTheSignalThatEndedInit) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  for (int seconds : {2, 0}) {
    SCOPED_TRACE(seconds);
    driverpb::TaskConfig tc = NewTask(host);
    const std::string container = ContainerOf(tc);
    ASSERT_TRUE(Start(host, tc));
    auto stop = host->client().StopTask(tc.id(), std::chrono::seconds(seconds), "SIGTERM");
    ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
    EXPECT_TRUE(Eventually([&] { return !Look(container).running; }));
    // The wait answers within a few seconds (one probe period), not after
    // the 10 seconds this call allows.
    std::optional<driverpb::ExitResult> result = WaitExit(host, tc.id(), std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->signal(), 9);
    EXPECT_EQ(result->exit_code(), 137);
    EXPECT_FALSE(result->oom_killed());
    DestroyAndExpectNothingLeft(host, tc.id(), container);
  }
}

TEST_F(TaskExitTest, OutOfMemoryKillIsReported) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, 32);
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));
  // A shell, run inside the task, that doubles a string until the kernel
  // kills it: far more than the task's 32 MB.
  auto hog = host->client().ExecTask(
      tc.id(), {"/bin/sh", "-c", "a=xxxxxxxxxxxxxxxx; while :; do a=$a$a; done"},
      std::chrono::seconds(120));
  ASSERT_TRUE(hog.ok()) << StatusText(hog.status);
  EXPECT_EQ(hog.reply.result().signal(), SIGKILL);
  EXPECT_EQ(hog.reply.result().exit_code(), 128 + SIGKILL);
  // The task itself lives on until it is stopped.
  EXPECT_TRUE(Look(container).running);
  auto stop = host->client().StopTask(tc.id(), std::chrono::seconds(0), "");
  ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
  ExpectExit(host, tc.id(), 137, 9, true);
  DestroyAndExpectNothingLeft(host, tc.id(), container);
}

TEST_F(TaskExitTest, ForcedDestroyOfARunningTaskLeavesNoCgroup) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host);
  const std::string container = ContainerOf(tc);
  ASSERT_TRUE(Start(host, tc));
  ASSERT_FALSE(CgroupsOf(container).empty());
  // Also expects the task forgotten.
  DestroyAndExpectNothingLeft(host, tc.id(), container, true);
}

// The kernel refuses a negative CPU weight once the container runs; the
// start's cleanup stops and destroys the container.
TEST_F(TaskExitTest, StartThatFailsOnceTheContainerRunsLeavesNoCgroup) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, 256, -5);
  const std::string container = ContainerOf(tc);
  auto start = host->client().StartTask(tc);
  EXPECT_EQ(start.code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(start.message().rfind("unable to set cpu shares: ", 0), 0u) << start.message();
  const ContainerView view = Look(container);
  EXPECT_FALSE(view.running);
  EXPECT_FALSE(view.defined);
  ExpectNoCgroupsOf(container);
}

}  // namespace
}  // namespace e2e
