// Real busybox tasks through the real plugin binary: a whole task life, and
// recovery of a running task by a new plugin process. Needs root, liblxc
// and the busybox template.
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/lxc_task_fixture.h"
#include "testhost/containers.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library
using google::protobuf::util::TimeUtil;

// Wall-clock time, because it is compared with the start time the plugin reports. The cast cuts
// the fraction: 1000.9 ms becomes 1000.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TaskLifeTest : public LxcTaskFixture {
 protected:
  // A busybox task with a fresh allocation, and its StartTask message.
  driverpb::TaskConfig NewTask(PluginHost* host, TaskDescription* task) {
    *task = Busybox();
    task->memory_mb = 256;
    task->cpu_shares = 512;
    task->env = {{"TARVO_E2E", "1"}};
    task->config["log_level"] = "info";
    return LxcTaskFixture::NewTask(host, *task);
  }
};

TEST_F(TaskLifeTest, BusyboxTaskFromStartToDestroy) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  PluginClient& client = host->client();
  TaskDescription task;
  driverpb::TaskConfig tc = NewTask(host, &task);
  const std::string container = ContainerName(tc.name(), tc.alloc_id());

  int64_t before_ms = NowMs();
  auto start = client.StartTask(tc);
  int64_t after_ms = NowMs();
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  EXPECT_EQ(start.reply.result(), driverpb::StartTaskResponse::SUCCESS);
  EXPECT_EQ(start.reply.driver_error_msg(), "");
  EXPECT_FALSE(start.reply.has_network_override());
  const driverpb::TaskHandle& handle = start.reply.handle();
  EXPECT_EQ(handle.version(), 1);
  EXPECT_EQ(handle.state(), driverpb::UNKNOWN);
  EXPECT_EQ(handle.config().id(), tc.id());
  EXPECT_EQ(handle.config().alloc_id(), task.alloc_id);
  // The opaque state names the container.
  EXPECT_NE(handle.driver_state().find(container), std::string::npos);

  // A second start of the same task is refused and changes nothing.
  auto again = client.StartTask(tc);
  EXPECT_EQ(again.code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(again.message(), "task with ID " + common::Quote(tc.id()) + " already started");

  // The host waits for the end from the start on.
  std::optional<RpcResult<driverpb::WaitTaskResponse>> waited;
  std::thread waiter([&] { waited = client.WaitTask(tc.id(), std::chrono::seconds(600)); });

  const ContainerView view = Look(container);
  EXPECT_TRUE(view.defined);
  EXPECT_TRUE(view.running);
  EXPECT_EQ(CgroupValue(container, "memory.limit_in_bytes"), "268435456");
  EXPECT_EQ(CgroupValue(container, "cpu.shares"), "512");

  auto inspect = client.InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  const auto& status = inspect.reply.task();
  EXPECT_EQ(status.id(), tc.id());
  EXPECT_EQ(status.name(), "busybox");
  EXPECT_EQ(status.state(), driverpb::RUNNING);
  int64_t started_ms = TimeUtil::TimestampToMilliseconds(status.started_at());
  // The start time is rounded to the millisecond, the bounds are cut.
  EXPECT_GE(started_ms, before_ms);
  EXPECT_LE(started_ms, after_ms + 1);
  EXPECT_EQ(status.started_at().nanos() % 1000000, 0) << "start time has sub-millisecond part";
  EXPECT_EQ(status.completed_at().seconds(), -62135596800);
  EXPECT_EQ(status.completed_at().nanos(), 0);
  EXPECT_EQ(status.result().exit_code(), 0);
  EXPECT_EQ(inspect.reply.driver().attributes().at("pid"), std::to_string(view.init_pid));
  EXPECT_GT(view.init_pid, 0);

  // Samples of the running container.
  {
    auto stats = client.TaskStats(tc.id(), std::chrono::milliseconds(500));
    int64_t last_ns = 0;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      driverpb::TaskStatsResponse s;
      ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
      const auto& usage = s.stats().agg_resource_usage();
      std::vector<int> mem(usage.memory().measured_fields().begin(),
                           usage.memory().measured_fields().end());
      std::vector<int> cpu(usage.cpu().measured_fields().begin(),
                           usage.cpu().measured_fields().end());
      EXPECT_EQ(mem, (std::vector<int>{driverpb::MemoryUsage::RSS, driverpb::MemoryUsage::CACHE,
                                       driverpb::MemoryUsage::MAX_USAGE,
                                       driverpb::MemoryUsage::KERNEL_USAGE,
                                       driverpb::MemoryUsage::KERNEL_MAX_USAGE}));
      EXPECT_EQ(cpu,
                (std::vector<int>{driverpb::CPUUsage::SYSTEM_MODE, driverpb::CPUUsage::USER_MODE,
                                  driverpb::CPUUsage::PERCENT}));
      EXPECT_GT(usage.memory().max_usage(), 0u);
      EXPECT_EQ(usage.memory().usage(), 0u);  // not measured, not sent
      EXPECT_EQ(usage.cpu().total_ticks(), 0.0);
      EXPECT_GE(usage.cpu().percent(), 0.0);
      int64_t ns = TimeUtil::TimestampToNanoseconds(s.stats().timestamp());
      EXPECT_GT(ns, last_ns);
      last_ns = ns;
      EXPECT_TRUE(s.stats().resource_usage_by_pid().empty());
    }
    stats->Cancel();
  }

  // A running task is not destroyed without force.
  auto refused = client.DestroyTask(tc.id(), false);
  EXPECT_EQ(refused.message(), "cannot destroy running task");

  // busybox ignores the halt request: the short grace period runs out and
  // the container is stopped outright.
  auto stop = client.StopTask(tc.id(), std::chrono::seconds(1), "SIGTERM");
  ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
  EXPECT_TRUE(Eventually([&] { return !Look(container).running; }, std::chrono::seconds(120)));
  // Stopping a stopped task is fine.
  auto stop_again = client.StopTask(tc.id(), std::chrono::seconds(1), "SIGTERM");
  EXPECT_TRUE(stop_again.ok()) << StatusText(stop_again.status);

  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(waited->ok()) << StatusText(waited->status);
  EXPECT_EQ(waited->reply.err(), "");
  // The outright stop's SIGKILL ended init.
  EXPECT_EQ(waited->reply.result().exit_code(), 137);
  EXPECT_EQ(waited->reply.result().signal(), 9);
  EXPECT_FALSE(waited->reply.result().oom_killed());

  std::optional<driverpb::InspectTaskResponse> exited =
      WaitForState(host, tc.id(), driverpb::EXITED);
  ASSERT_TRUE(exited);
  EXPECT_GT(TimeUtil::TimestampToMilliseconds(exited->task().completed_at()), started_ms);
  EXPECT_EQ(exited->task().started_at(), status.started_at());

  auto destroy = client.DestroyTask(tc.id(), false);
  ASSERT_TRUE(destroy.ok()) << StatusText(destroy.status);
  for (const std::string& msg : {client.InspectTask(tc.id()).message(),
                                 client.StopTask(tc.id(), std::chrono::seconds(1), "").message(),
                                 client.WaitTask(tc.id(), std::chrono::seconds(60)).message(),
                                 client.DestroyTask(tc.id(), true).message()}) {
    EXPECT_EQ(msg, "task not found for given id");
  }
  // The stopped container goes with its task.
  EXPECT_FALSE(Look(container).defined);

  ExpectCleanShutdown(host);
}

TEST_F(TaskLifeTest, NewPluginProcessRecoversARunningTask) {
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  TaskDescription task;
  driverpb::TaskConfig tc = NewTask(first, &task);
  const std::string container = ContainerName(tc.name(), tc.alloc_id());

  std::optional<driverpb::TaskHandle> handle = Start(first, tc);
  ASSERT_TRUE(handle);
  auto before = first->client().InspectTask(tc.id());
  ASSERT_TRUE(before.ok()) << StatusText(before.status);
  ASSERT_EQ(before.reply.task().state(), driverpb::RUNNING);

  // The plugin goes away; the container stays.
  ExpectCleanShutdown(first);
  const ContainerView view = Look(container);
  ASSERT_TRUE(view.running);

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  PluginClient& client = second->client();
  EXPECT_EQ(client.InspectTask(tc.id()).message(), "task not found for given id");

  auto r = Recover(second, tc.id(), *handle);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  // Recovering a task that is already known changes nothing.
  auto r2 = Recover(second, tc.id(), *handle);
  EXPECT_TRUE(r2.ok()) << StatusText(r2.status);

  auto inspect = client.InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
  EXPECT_EQ(inspect.reply.task().name(), "busybox");
  EXPECT_EQ(inspect.reply.task().started_at(), before.reply.task().started_at());
  EXPECT_EQ(inspect.reply.driver().attributes().at("pid"), std::to_string(view.init_pid));
  EXPECT_EQ(inspect.reply.driver().attributes().at("pid"),
            before.reply.driver().attributes().at("pid"));

  // The recovered task is in the store: starting it again is refused.
  auto dup = client.StartTask(tc);
  EXPECT_EQ(dup.message(), "task with ID " + common::Quote(tc.id()) + " already started");

  // Samples come from the recovered container too.
  {
    auto stats = client.TaskStats(tc.id(), std::chrono::milliseconds(500));
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    EXPECT_GT(s.stats().agg_resource_usage().memory().max_usage(), 0u);
    stats->Cancel();
  }

  auto stop = client.StopTask(tc.id(), std::chrono::seconds(1), "");
  ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
  std::optional<driverpb::ExitResult> result = WaitExit(second, tc.id(), std::chrono::seconds(300));
  ASSERT_TRUE(result);
  // The container's monitor outlived the first plugin and recorded the
  // stop's SIGKILL.
  EXPECT_EQ(result->exit_code(), 137);
  EXPECT_EQ(result->signal(), 9);
  ASSERT_TRUE(WaitForState(second, tc.id(), driverpb::EXITED));
  DestroyAndExpectNothingLeft(second, tc.id(), container);

  // The same task again, in the same allocation: a second life.
  ASSERT_TRUE(Start(second, tc));
  auto running = client.InspectTask(tc.id());
  ASSERT_TRUE(running.ok()) << StatusText(running.status);
  EXPECT_EQ(running.reply.task().state(), driverpb::RUNNING);
  EXPECT_TRUE(Look(container).running);
  StopAndDestroy(second, tc.id(), container);

  ExpectCleanShutdown(second);
}

TEST_F(TaskLifeTest, LegacyHandleFindsARunningContainer) {
  // A container left running when its plugin went away, handed back with
  // the JSON record of the scheduler's older task runner.
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  TaskDescription task;
  driverpb::TaskConfig tc = NewTask(first, &task);
  const std::string container = ContainerName(tc.name(), tc.alloc_id());
  ASSERT_TRUE(Start(first, tc));
  ExpectCleanShutdown(first);
  const ContainerView view = Look(container);
  ASSERT_TRUE(view.running);

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  PluginClient& client = second->client();
  driverpb::RecoverTaskRequest recover;
  recover.set_task_id(tc.id());
  driverpb::TaskHandle* handle = recover.mutable_handle();
  handle->set_version(0);
  *handle->mutable_config() = tc;
  // Keys in the old runner's spelling; its container directory is not used.
  handle->set_driver_state(nlohmann::json{
      {"ContainerID", "c0ffee"},
      {"Image", "busybox"},
      {"ContainerName", container},
      {"LxcPath", "/nonexistent"},
      {"PluginConfig", {{"Pid", 4242}, {"AddrNet", "unix"}, {"AddrName", "/nonexistent/sock"}}},
  }
                               .dump());
  auto r = client.RecoverTask(recover);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);

  auto inspect = client.InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
  EXPECT_EQ(inspect.reply.task().name(), "busybox");
  // The legacy record has no start time.
  EXPECT_EQ(inspect.reply.task().started_at().seconds(), -62135596800);
  EXPECT_EQ(inspect.reply.driver().attributes().at("pid"), std::to_string(view.init_pid));
  {
    auto stats = client.TaskStats(tc.id(), std::chrono::milliseconds(500));
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    EXPECT_GT(s.stats().agg_resource_usage().memory().max_usage(), 0u);
    stats->Cancel();
  }

  ASSERT_TRUE(client.StopTask(tc.id(), std::chrono::seconds(1), "").ok());
  std::optional<driverpb::ExitResult> result = WaitExit(second, tc.id(), std::chrono::seconds(300));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code(), 137);
  EXPECT_EQ(result->signal(), 9);
  EXPECT_FALSE(Look(container).running);
  ASSERT_TRUE(WaitForState(second, tc.id(), driverpb::EXITED));
  DestroyAndExpectNothingLeft(second, tc.id(), container);

  ExpectCleanShutdown(second);
}

TEST_F(TaskLifeTest, UnknownTemplateCreatesNoTask) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  TaskDescription task;
  driverpb::TaskConfig tc = NewTask(host, &task);
  const std::string container = ContainerName(tc.name(), tc.alloc_id());
  const std::string bytes =
      EncodeOptions(host, {{"template", "no-such-template-" + task.alloc_id}});
  ASSERT_FALSE(bytes.empty());
  tc.set_msgpack_driver_config(bytes);

  auto start = host->client().StartTask(tc);
  EXPECT_EQ(start.code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(start.message(), "unable to create container: creating the container failed");
  EXPECT_EQ(host->client().InspectTask(tc.id()).message(), "task not found for given id");
  EXPECT_FALSE(Look(container).running);
  // The plugin serves on.
  EXPECT_FALSE(host->CheckHealth());
}

}  // namespace
}  // namespace e2e
