// Faults at the scale where they hurt, through the real plugin binary with
// real busybox containers: the plugin killed outright with many tasks
// running, a host whose connection vanishes with many calls open, and a
// plugin whose standard error is full or closed. Needs root, liblxc and the
// busybox template.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lxc/lxccontainer.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lxc/stats.h"
#include "support/lxc_task_fixture.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

// How many entries /proc/<pid>/<what> has ("task": threads, "fd": open
// descriptors); -1 when it cannot be read.
int ProcCount(pid_t pid, const char* what) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The process's threads by name, e.g. "event_engine x15, tarvo-driver-lx
// x9" (gRPC names the threads of its own pools).
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, count] : names) {
    out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  }
  return out;
}

// The count once it has held still for a second (threads left over from
// earlier calls may still be winding down); the last value after 60 s.
int SettledCount(pid_t pid, const char* what) {
  int last = ProcCount(pid, what);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int now = ProcCount(pid, what);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// A unix socket in front of the plugin's. The host connections that come
// through it are carried to the plugin's socket; Cut ends them at once on
// both sides, as a host that vanishes would: no call is cancelled first,
// the plugin just sees its connection close.
class ConnectionCutter {
 public:
  ConnectionCutter(const std::string& path, const std::string& target)
      : path_(path), target_(target) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(path_);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectionCutter() { Cut(); }

  const std::string& path() const { return path_; }

  void Cut() {
    if (stop_[1] >= 0) {
      close(stop_[1]);
      stop_[1] = -1;
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listen_fd_, &stop_[0]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    return addr;
  }

  // Accepts, dials and copies until Cut; every pair is closed at the end.
  void Run() {
    std::vector<std::pair<int, int>> pairs;  // host side, plugin side
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const auto& [host, plugin] : pairs) {
        fds.push_back({host, POLLIN, 0});
        fds.push_back({plugin, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int host = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int plugin = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = Address(target_);
        if (host >= 0 && plugin >= 0 &&
            connect(plugin, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
          pairs.emplace_back(host, plugin);
        } else {
          if (host >= 0) close(host);
          if (plugin >= 0) close(plugin);
        }
        continue;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& p = fds[2 + 2 * i + side];
          if (p.revents == 0) continue;
          const int from = side == 0 ? pairs[i].first : pairs[i].second;
          const int to = side == 0 ? pairs[i].second : pairs[i].first;
          char buf[65536];
          const ssize_t n = read(from, buf, sizeof(buf));
          if (n <= 0) {
            shutdown(to, SHUT_WR);
            continue;
          }
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
      }
    }
    for (const auto& [host, plugin] : pairs) {
      close(host);
      close(plugin);
    }
  }

  const std::string path_;
  const std::string target_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

using HostTask = StartedTask;

class ManyTasksTest : public LxcTaskFixture {
 protected:
  std::vector<HostTask> StartTasks(PluginHost* host, size_t n) {
    return StartTasksAtOnce(host, n, "many");
  }

  // Every task, at once: inspected (running, with the pid it started
  // with), sampled once, stopped, waited for, destroyed and forgotten, its
  // container and its cgroups gone.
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
      EXPECT_EQ(t.pid, std::to_string(Look(t.container).init_pid));
      {
        auto stats = client.TaskStats(id, std::chrono::milliseconds(500));
        driverpb::TaskStatsResponse s;
        ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
        EXPECT_GT(s.stats().agg_resource_usage().memory().max_usage(), 0u);
        stats->Cancel();
      }
      StopAndDestroy(host, id, t.container);
    });
  }

  // What is left in the container directory: containers, and the marks of
  // starts in progress (the plugin keeps them in a directory of their own).
  std::vector<std::string> LeftBehind() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(lxc_path_)) {
      const std::string name = e.path().filename().string();
      if (name != ".starting") {
        out.push_back(name);
        continue;
      }
      for (const auto& mark : std::filesystem::directory_iterator(e.path())) {
        out.push_back(name + "/" + mark.path().filename().string());
      }
    }
    return out;
  }
};

TEST_F(ManyTasksTest, KilledWithTwentyTasksRunningANewPluginRecoversEveryOne) {
  constexpr size_t kTasks = 20;
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  std::vector<HostTask> tasks = StartTasks(first, kTasks);
  ASSERT_EQ(tasks.size(), kTasks);
  for (const HostTask& t : tasks) ASSERT_FALSE(t.pid.empty()) << t.container;

  // No shutdown: the plugin dies at once, with every call's state in it.
  std::optional<ExitStatus> ended = KillPlugin(first);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL) << ended->ToString();
  for (const HostTask& t : tasks) EXPECT_TRUE(Look(t.container).running) << t.container;

  // The new plugin knows nothing until the host hands each handle back.
  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  ForEachAtOnce(kTasks, [&](size_t i) {
    const HostTask& t = tasks[i];
    EXPECT_EQ(second->client().InspectTask(t.config.id()).message(), "task not found for given id");
    auto r = Recover(second, t.config.id(), t.handle);
    EXPECT_TRUE(r.ok()) << t.container << ": " << StatusText(r.status);
  });

  InspectSampleStopDestroy(second, tasks);
  EXPECT_TRUE(LeftBehind().empty()) << ::testing::PrintToString(LeftBehind());

  ExpectCleanShutdown(second);
}

// The test host binary of this build.
std::string TestHostPath() {
  const char* dir = std::getenv("TARVO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/testhost/tarvo-testhost";
}

TEST_F(ManyTasksTest, AHostKilledInTheMiddleOfAStartLeavesNoContainerBehind) {
  // A host process (the test host's demo) starts a busybox task and is
  // killed at a point of the start; its plugin dies with it. No host has
  // the task's handle then, so the container must not outlive the start.
  struct Case {
    const char* when;
    // Whether the start has come far enough to kill the host, given the
    // container's directory.
    std::function<bool(const std::filesystem::path&)> reached;
  };
  const Case cases[] = {
      {"while the template makes the container",
       [](const std::filesystem::path& dir) { return std::filesystem::exists(dir); }},
      {"while the made container starts",
       [](const std::filesystem::path& dir) { return std::filesystem::exists(dir / "config"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    SpawnOptions spawn;
    spawn.program = TestHostPath();
    spawn.args = {"demo",    "--plugin",   PluginPath(), "--task-name",
                  "busybox", "--lxc-path", lxc_path_};
    spawn.env = CurrentEnvironment();
    spawn.env["TMPDIR"] = TmpDir();
    common::Result<std::unique_ptr<Process>> demo = Process::Spawn(spawn);
    ASSERT_TRUE(demo.ok()) << demo.error().message();

    // The container the demo's task gets is the one directory that appears.
    std::string name;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& e : std::filesystem::directory_iterator(lxc_path_)) {
            const std::string entry = e.path().filename().string();
            if (entry == ".starting") continue;
            name = entry;
            Track(name);
            return true;
          }
          return false;
        },
        std::chrono::seconds(120)))
        << (*demo)->StdoutText();
    // The plugin that runs the start, as its mark names it.
    std::ifstream mark(lxc_path_ + "/.starting/" + name);
    long long plugin = 0;
    mark >> plugin;
    while (!c.reached(std::filesystem::path(lxc_path_) / name)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (*demo)->Kill();
    const bool start_answered = (*demo)->StdoutText().find("ok    StartTask") != std::string::npos;
    ASSERT_GT(plugin, 0) << "no mark of the start in progress";
    EXPECT_TRUE(
        Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(plugin)); },
                   std::chrono::seconds(60)))
        << "the demo's plugin outlived it";

    // A new host: its plugin, once configured, has removed the container.
    PluginHost* host = StartPlugin();
    ASSERT_NE(host, nullptr);
    if (start_answered) {
      // The start ended before the kill: the host had the handle. The
      // container runs and a handle of its name recovers it.
      driverpb::RecoverTaskRequest recover;
      recover.set_task_id("killed-host/" + name);
      recover.mutable_handle()->set_driver_state(nlohmann::json{{"ContainerName", name}}.dump());
      auto r = host->client().RecoverTask(recover);
      EXPECT_TRUE(r.ok()) << StatusText(r.status);
      EXPECT_TRUE(Look(name).running);
      continue;
    }
    EXPECT_FALSE(Look(name).defined);
    EXPECT_TRUE(LeftBehind().empty()) << ::testing::PrintToString(LeftBehind());
    ExpectNoCgroupsOf(name);
    EXPECT_TRUE(host->process().WaitForStderrLine(
        [&](const LogLine& l) {
          return l.message == "removed the container of an interrupted start" &&
                 l.Field("container") == name;
        },
        std::chrono::seconds(0)));
    common::Result<ExitStatus> exit = host->Shutdown();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
  }
}

// The streams a host keeps open on its tasks: for each task a TaskStats
// stream, and as many TaskEvents and Fingerprint streams. Opened once each
// has answered (the events stream stays silent), so that they have all
// reached the driver.
struct OpenStreams {
  std::vector<std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>>> events;
  std::vector<std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>>> stats;
  std::vector<std::unique_ptr<ServerStream<driverpb::FingerprintResponse>>> fingerprints;

  OpenStreams(PluginClient& client, const std::vector<HostTask>& tasks) {
    for (const HostTask& t : tasks) {
      events.push_back(client.TaskEvents());
      stats.push_back(client.TaskStats(t.config.id(), std::chrono::milliseconds(500)));
      fingerprints.push_back(client.Fingerprint());
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      driverpb::TaskStatsResponse sample;
      EXPECT_TRUE(stats[i]->Next(&sample)) << StatusText(stats[i]->Finish());
      driverpb::FingerprintResponse fingerprint;
      EXPECT_TRUE(fingerprints[i]->Next(&fingerprint)) << StatusText(fingerprints[i]->Finish());
    }
  }
};

TEST_F(ManyTasksTest, AHostThatVanishesWithManyCallsOpenLeavesNothingRunningBehind) {
  constexpr size_t kTasks = 20;
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  std::vector<HostTask> tasks = StartTasks(host, kTasks);
  ASSERT_EQ(tasks.size(), kTasks);
  const pid_t plugin = host->process().pid();

  // The same streams once, ended by the host as it should: the workers the
  // driver and gRPC start for them on first use and keep (the statistics
  // sampler, gRPC's pools) belong to the baseline.
  { OpenStreams warm_up(host->client(), tasks); }
  const int threads_before = SettledCount(plugin, "task");
  const int fds_before = SettledCount(plugin, "fd");
  const std::string names_before = ThreadNames(plugin);
  ASSERT_GT(threads_before, 0);

  // The vanishing host: a connection of its own, with a WaitTask call and
  // the streams above for every task.
  ConnectionCutter cutter(Scratch() + "/cut.sock", host->handshake().address);
  {
    PluginClient vanishing(DialUnix(cutter.path(), nullptr));
    std::vector<std::optional<grpc::Status>> waited(kTasks);
    std::vector<std::thread> waits;
    for (size_t i = 0; i < kTasks; ++i) {
      waits.emplace_back([&, i] {
        waited[i] = vanishing.WaitTask(tasks[i].config.id(), std::chrono::seconds(600)).status;
      });
    }
    OpenStreams streams(vanishing, tasks);
    std::cout << "plugin threads: " << threads_before << " settled, " << ProcCount(plugin, "task")
              << " with " << 4 * kTasks << " calls open\n";

    cutter.Cut();
    for (std::thread& t : waits) t.join();
    for (const std::optional<grpc::Status>& status : waited) {
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE) << StatusText(*status);
    }
  }  // the host's side of every call is gone

  // Every call's work in the plugin ends with the connection, and the
  // connection itself is closed. Two pools may keep threads they added for
  // the second round: the statistics sampler (it grows with load, up to its
  // bound, and keeps its workers) and gRPC's timers. A thread per call left
  // behind would be eighty.
  constexpr int kPoolGrowth = static_cast<int>(lxc::kMaxSamplerWorkers) + 2;
  int threads_after = -1, fds_after = -1;
  EXPECT_TRUE(Eventually(
      [&] {
        threads_after = ProcCount(plugin, "task");
        fds_after = ProcCount(plugin, "fd");
        return threads_after <= threads_before + kPoolGrowth && fds_after <= fds_before;
      },
      std::chrono::seconds(60)))
      << "threads " << threads_after << " (before " << threads_before << ": " << names_before
      << "; now " << ThreadNames(plugin) << "), descriptors " << fds_after << " (before "
      << fds_before << ")";

  // A new connection is served, and every task is still there.
  ConnectionCutter fresh_way(Scratch() + "/fresh.sock", host->handshake().address);
  PluginClient fresh(DialUnix(fresh_way.path(), nullptr));
  auto info = fresh.PluginInfo();
  EXPECT_TRUE(info.ok()) << StatusText(info.status);
  for (const HostTask& t : tasks) {
    auto inspect = fresh.InspectTask(t.config.id());
    ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
    EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING) << t.container;
  }
  auto fingerprint = fresh.Fingerprint();
  driverpb::FingerprintResponse fp;
  EXPECT_TRUE(fingerprint->Next(&fp)) << StatusText(fingerprint->Finish());
  fingerprint->Cancel();

  InspectSampleStopDestroy(host, tasks);
  ExpectCleanShutdown(host);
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
  const std::string loud = EncodeOptions(host, {{"template", "busybox"}, {"log_level", "loud"}});
  ASSERT_FALSE(loud.empty());
  auto flood = [&] {
    ForEachAtOnce(40, [&](size_t) {
      auto r = host->client().StartTask(NewTaskWith(Busybox("many"), loud));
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
  for (const HostTask& t : tasks) EXPECT_TRUE(Look(t.container).running) << t.container;
  InspectSampleStopDestroy(host, tasks);
  EXPECT_TRUE(LeftBehind().empty()) << ::testing::PrintToString(LeftBehind());

  ExpectCleanShutdown(host);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Each stop below holds its container for its whole timeout (busybox
// ignores the halt request), while every task, the stopping ones included,
// has an open statistics stream. The running task's samples keep coming
// once a second all the same.
TEST_F(ManyTasksTest, TwentyStopsInFlightHoldUpNoOtherTasksSamples) {
  constexpr size_t kStopping = 20;
  constexpr auto kStopTimeout = std::chrono::seconds(12);
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  std::vector<HostTask> tasks = StartTasks(host, kStopping + 1);
  ASSERT_EQ(tasks.size(), kStopping + 1);
  PluginClient& client = host->client();
  std::vector<std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>>> streams;
  for (const HostTask& t : tasks) {
    streams.push_back(client.TaskStats(t.config.id(), std::chrono::seconds(1)));
    driverpb::TaskStatsResponse first;
    ASSERT_TRUE(streams.back()->Next(&first)) << StatusText(streams.back()->Finish());
  }

  const auto stopsBegan = std::chrono::steady_clock::now();
  std::atomic<size_t> stopsDone{0};
  std::vector<std::thread> stops;
  for (size_t i = 0; i < kStopping; ++i) {
    stops.emplace_back([&, i] {
      auto stop = client.StopTask(tasks[i].config.id(), kStopTimeout, "");
      EXPECT_TRUE(stop.ok()) << StatusText(stop.status);
      ++stopsDone;
    });
  }
  // Samples of the task that is not stopped, for as long as the stops run.
  ServerStream<driverpb::TaskStatsResponse>& running = *streams.back();
  std::vector<std::chrono::steady_clock::duration> gaps;
  auto last = std::chrono::steady_clock::now();
  while (stopsDone.load() == 0 &&
         std::chrono::steady_clock::now() - stopsBegan < kStopTimeout - std::chrono::seconds(2)) {
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(running.Next(&s)) << StatusText(running.Finish());
    const auto now = std::chrono::steady_clock::now();
    gaps.push_back(now - last);
    last = now;
  }
  const bool stopsStillRan = stopsDone.load() == 0;
  for (std::thread& t : stops) t.join();
  // The stops really held their containers while the samples came.
  EXPECT_TRUE(stopsStillRan);
  EXPECT_GE(gaps.size(), 5u);
  for (auto gap : gaps) {
    EXPECT_LT(gap, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
  }
  for (auto& s : streams) s->Cancel();

  InspectSampleStopDestroy(host, {tasks.back()});
  ForEachAtOnce(kStopping, [&](size_t i) {
    auto destroy = client.DestroyTask(tasks[i].config.id(), true);
    EXPECT_TRUE(destroy.ok()) << StatusText(destroy.status);
  });
}

}  // namespace
}  // namespace e2e
