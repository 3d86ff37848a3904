// Faults at the scale where they hurt, through the real plugin binary with
// real busybox containers: the plugin killed outright with many tasks
// running, and a plugin whose standard error is full or closed. Needs root,
// liblxc and the busybox template.
#include <gtest/gtest.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/plugin_fixture.h"
#include "testhost/containers.h"
#include "testhost/schema.h"
#include "testhost/task.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

constexpr auto kContainerDeadline = std::chrono::seconds(300);

// What liblxc itself says about a container.
struct LxcView {
  bool defined = false;
  bool running = false;
  pid_t init_pid = -1;
};

LxcView Look(const std::string& lxc_path, const std::string& name) {
  LxcView v;
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return v;
  v.defined = c->is_defined(c);
  v.running = c->is_running(c);
  if (v.running) v.init_pid = c->init_pid(c);
  lxc_container_put(c);
  return v;
}

// Runs body(i) for every i in [0, n) on threads of its own and waits for
// them all.
template <typename Body>
void ForEachAtOnce(size_t n, Body body) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
  for (std::thread& t : threads) t.join();
}

// A task as the host keeps it: its start message and the handle it got.
struct HostTask {
  driverpb::TaskConfig config;
  driverpb::TaskHandle handle;
  std::string container;
  std::string pid;  // the "pid" attribute right after the start
};

class ManyTasksTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "real containers need root";
    lxc_path_ = Scratch() + "/lxc";
    std::filesystem::create_directories(lxc_path_);
  }

  void TearDown() override {
    // Containers first: they must go even when the test failed midway.
    for (const std::string& name : containers_) {
      common::Error err = RemoveContainer(lxc_path_, name);
      EXPECT_FALSE(err) << err.message();
    }
    PluginFixture::TearDown();
  }

  // A launched, healthy, configured plugin with its broker stream open.
  PluginHost* StartPlugin(LaunchOptions o) {
    o.deadlines.container = kContainerDeadline;
    PluginHost* host = Launch(o);
    if (host == nullptr) return nullptr;
    EXPECT_FALSE(host->CheckHealth());
    EXPECT_FALSE(host->OpenBroker());
    common::Error err = host->Configure(nlohmann::json{{"lxc_path", lxc_path_}});
    EXPECT_FALSE(err) << err.message();
    return err ? nullptr : host;
  }
  PluginHost* StartPlugin() { return StartPlugin(Options()); }

  // The StartTask message of a busybox task in a fresh allocation; its
  // container is removed at the end of the test.
  driverpb::TaskConfig NewTask(const std::string& task_schema_bytes) {
    TaskDescription task;
    task.name = "busybox";
    task.job_name = "e2e";
    task.task_group_name = "e2e";
    task.alloc_id = NewUniqueId("many");
    {
      std::lock_guard<std::mutex> lock(mu_);
      containers_.push_back(ContainerName(task.name, task.alloc_id));
    }
    common::Result<AllocDir> dir =
        AllocDir::Create(Scratch() + "/allocs", task.alloc_id, task.name);
    EXPECT_TRUE(dir.ok()) << dir.error().message();
    if (!dir.ok()) return driverpb::TaskConfig();
    return BuildTaskConfig(task, task.alloc_id + "/busybox/" + NewUniqueId("t"), *dir,
                           task_schema_bytes);
  }

  // Starts n busybox tasks at once; every start must succeed.
  std::vector<HostTask> StartTasks(PluginHost* host, size_t n) {
    auto schema = host->client().TaskConfigSchema();
    EXPECT_TRUE(schema.ok()) << StatusText(schema.status);
    common::Result<std::string> options =
        EncodeWithSchema(schema.reply.spec(), {{"template", "busybox"}});
    EXPECT_TRUE(options.ok()) << options.error().message();
    if (!options.ok()) return {};
    std::vector<HostTask> tasks(n);
    for (HostTask& t : tasks) {
      t.config = NewTask(*options);
      t.container = ContainerName(t.config.name(), t.config.alloc_id());
    }
    ForEachAtOnce(n, [&](size_t i) {
      HostTask& t = tasks[i];
      auto start = host->client().StartTask(t.config);
      EXPECT_TRUE(start.ok()) << t.container << ": " << StatusText(start.status);
      if (!start.ok()) return;
      t.handle = start.reply.handle();
      auto inspect = host->client().InspectTask(t.config.id());
      EXPECT_TRUE(inspect.ok()) << StatusText(inspect.status);
      if (inspect.ok()) t.pid = inspect.reply.driver().attributes().at("pid");
    });
    return tasks;
  }

  // Every task, at once: inspected (running, with the pid it started
  // with), sampled once, stopped, waited for, destroyed and forgotten, its
  // container gone.
  void InspectSampleStopDestroy(PluginHost* host, const std::vector<HostTask>& tasks) {
    PluginClient& client = host->client();
    ForEachAtOnce(tasks.size(), [&](size_t i) {
      const HostTask& t = tasks[i];
      SCOPED_TRACE(t.container);
      const std::string& id = t.config.id();
      auto inspect = client.InspectTask(id);
      ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
      EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
      EXPECT_EQ(inspect.reply.driver().attributes().at("pid"), t.pid);
      EXPECT_EQ(t.pid, std::to_string(Look(lxc_path_, t.container).init_pid));
      {
        auto stats = client.TaskStats(id, std::chrono::milliseconds(500));
        driverpb::TaskStatsResponse s;
        ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
        EXPECT_GT(s.stats().agg_resource_usage().memory().max_usage(), 0u);
        stats->Cancel();
      }
      auto stop = client.StopTask(id, std::chrono::seconds(1), "");
      ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
      auto wait = client.WaitTask(id, std::chrono::seconds(300));
      ASSERT_TRUE(wait.ok()) << StatusText(wait.status);
      EXPECT_EQ(wait.reply.err(), "");
      EXPECT_TRUE(Eventually(
          [&] {
            auto r = client.InspectTask(id);
            return r.ok() && r.reply.task().state() == driverpb::EXITED;
          },
          std::chrono::seconds(180)));
      auto destroy = client.DestroyTask(id, false);
      ASSERT_TRUE(destroy.ok()) << StatusText(destroy.status);
      EXPECT_EQ(client.InspectTask(id).message(), "task not found for given id");
      EXPECT_FALSE(Look(lxc_path_, t.container).defined);
    });
  }

  // The entries left in the container directory.
  std::vector<std::string> LxcPathEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(lxc_path_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string lxc_path_;
  std::mutex mu_;
  std::vector<std::string> containers_;
};

TEST_F(ManyTasksTest, KilledWithTwentyTasksRunningANewPluginRecoversEveryOne) {
  constexpr size_t kTasks = 20;
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  std::vector<HostTask> tasks = StartTasks(first, kTasks);
  ASSERT_EQ(tasks.size(), kTasks);
  for (const HostTask& t : tasks) ASSERT_FALSE(t.pid.empty()) << t.container;

  // No shutdown: the plugin dies at once, with every call's state in it.
  ASSERT_FALSE(first->process().Signal(SIGKILL));
  std::optional<ExitStatus> ended = first->process().Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL) << ended->ToString();
  for (const HostTask& t : tasks) EXPECT_TRUE(Look(lxc_path_, t.container).running) << t.container;

  // The new plugin knows nothing until the host hands each handle back.
  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  ForEachAtOnce(kTasks, [&](size_t i) {
    const HostTask& t = tasks[i];
    EXPECT_EQ(second->client().InspectTask(t.config.id()).message(), "task not found for given id");
    driverpb::RecoverTaskRequest recover;
    recover.set_task_id(t.config.id());
    *recover.mutable_handle() = t.handle;
    auto r = second->client().RecoverTask(recover);
    EXPECT_TRUE(r.ok()) << t.container << ": " << StatusText(r.status);
  });

  InspectSampleStopDestroy(second, tasks);
  EXPECT_TRUE(LxcPathEntries().empty()) << ::testing::PrintToString(LxcPathEntries());

  common::Result<ExitStatus> exit = second->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(exit->Success()) << exit->ToString();
}

TEST_F(ManyTasksTest, AFullOrClosedStderrPipeNeitherBlocksTheTasksCallsNorLosesATask) {
  constexpr size_t kTasks = 50;
  LaunchOptions o = Options();
  o.stderr_pipe_bytes = 4096;  // one page: full after a few entries
  PluginHost* host = StartPlugin(o);
  ASSERT_NE(host, nullptr);
  std::vector<HostTask> tasks = StartTasks(host, kTasks);
  ASSERT_EQ(tasks.size(), kTasks);
  for (const HostTask& t : tasks) ASSERT_FALSE(t.pid.empty()) << t.container;

  // Starts refused after their "starting lxc task" entry: far more log
  // than the pipe holds, and each must still be answered.
  auto schema = host->client().TaskConfigSchema();
  ASSERT_TRUE(schema.ok()) << StatusText(schema.status);
  common::Result<std::string> loud =
      EncodeWithSchema(schema.reply.spec(), {{"template", "busybox"}, {"log_level", "loud"}});
  ASSERT_TRUE(loud.ok()) << loud.error().message();
  auto flood = [&] {
    ForEachAtOnce(40, [&](size_t) {
      auto r = host->client().StartTask(NewTask(*loud));
      EXPECT_EQ(r.message(),
                "lxc driver config 'log_level' can only be trace, debug, info, warn or error")
          << StatusText(r.status);
    });
  };

  // The host stops reading: the pipe fills and stays full.
  host->process().HoldStderr();
  flood();
  ForEachAtOnce(kTasks, [&](size_t i) {
    const HostTask& t = tasks[i];
    auto inspect = host->client().InspectTask(t.config.id());
    ASSERT_TRUE(inspect.ok()) << t.container << ": " << StatusText(inspect.status);
    EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING) << t.container;
    auto stats = host->client().TaskStats(t.config.id(), std::chrono::milliseconds(500));
    driverpb::TaskStatsResponse s;
    EXPECT_TRUE(stats->Next(&s)) << t.container << ": " << StatusText(stats->Finish());
    stats->Cancel();
  });

  // The host closes its end: every further write fails.
  host->process().CloseStderr();
  flood();
  for (const HostTask& t : tasks) EXPECT_TRUE(Look(lxc_path_, t.container).running) << t.container;
  InspectSampleStopDestroy(host, tasks);
  EXPECT_TRUE(LxcPathEntries().empty()) << ::testing::PrintToString(LxcPathEntries());

  common::Result<ExitStatus> exit = host->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(exit->Success()) << exit->ToString();
  EXPECT_TRUE(host->SocketGone());
}

}  // namespace
}  // namespace e2e
