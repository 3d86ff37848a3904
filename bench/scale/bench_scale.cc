// The plugin with many real tasks: N busybox tasks, each with an open
// WaitTask and a TaskStats stream at one sample a second, driven through
// the test host over the plugin's socket. Over a measuring window it
// prints the plugin's threads, RSS and CPU, the CPU per statistics sample,
// and, in the same run, the CPU of reading the same cgroup files directly
// (each item opened once and read with pread, every task once a second in
// the same window), with the ratio and whether each goal is met. In the
// same window, bare grpc++ servers (this program re-executed, see
// bare_stats_server.h) serve the same TaskStats streams of the same tasks
// from the same cgroup files, which shows what serving a sample over gRPC
// costs at the least; their CPU per sample is printed beside the plugin's.
//
//   bench_scale [tasks] [window seconds] [plugin binary]
//
// Needs root, liblxc and the busybox template; every container it makes
// has a name of its own and is removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale/bare_stats_server.h"
#include "lxc/cgroup.h"
#include "lxc/cgroup_files.h"
#include "testhost/containers.h"
#include "testhost/host.h"
#include "testhost/process.h"
#include "testhost/schema.h"
#include "testhost/task.h"

namespace {

using namespace testhost;  // NOLINT: a driver of the whole host library
using Clock = std::chrono::steady_clock;

// The items one sample reads on this node's cgroup version.
std::vector<std::string> SampleItems(lxc::CgroupVersion version) {
  if (version == lxc::CgroupVersion::kV2) {
    return {"cpu.stat", "memory.stat", "memory.current", "memory.peak", "memory.swap.current"};
  }
  return {"cpuacct.stat",
          "cpuacct.usage",
          "memory.stat",
          "memory.max_usage_in_bytes",
          "memory.kmem.usage_in_bytes",
          "memory.kmem.max_usage_in_bytes"};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Key:\tvalue" field of /proc/<pid>/status, as a number.
long StatusNumber(pid_t pid, const std::string& key) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The CPU time (user and system, every thread) of another process, in
// seconds, from its CPU-time clock: nanosecond resolution, where
// /proc/<pid>/stat counts in clock ticks that a short window at few tasks
// would round away.
double ProcessCpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One task's sample items read directly. Sample is the way a careful
// reader does it: each file opened once, then read whole with pread from
// offset 0 at every sample. SampleReopening opens, reads and closes each
// file every time, as a reader that keeps no descriptors does.
class DirectReader {
 public:
  explicit DirectReader(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const std::string& p : paths_) fds_.push_back(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  }
  ~DirectReader() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  // The bytes of one sample's files.
  size_t Sample() {
    size_t total = 0;
    for (int fd : fds_) {
      if (fd >= 0) total += ReadWhole(fd);
    }
    return total;
  }
  size_t SampleReopening() {
    size_t total = 0;
    for (const std::string& p : paths_) {
      const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      total += ReadWhole(fd);
      close(fd);
    }
    return total;
  }

 private:
  size_t ReadWhole(int fd) {
    size_t got = 0;
    for (;;) {
      const ssize_t n = pread(fd, buf_, sizeof(buf_), static_cast<off_t>(got));
      if (n <= 0) return got;
      got += static_cast<size_t>(n);
    }
  }

  const std::vector<std::string> paths_;
  std::vector<int> fds_;
  char buf_[8192];
};

struct Task {
  driverpb::TaskConfig config;
  std::string container;
  int pid = 0;
  bool started = false;
};

// The host's side of one TaskStats stream (1 s interval) per task, each
// read by a thread of its own that counts the samples received. Stop
// cancels the streams and joins the threads. Counters may be read from any
// thread.
class StatsReaders {
 public:
  StatsReaders(PluginClient& client, const std::vector<std::string>& ids) : streams_(ids.size()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      readers_.emplace_back([this, &client, id = ids[i], i] {
        std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>> s =
            client.TaskStats(id, std::chrono::seconds(1));
        ServerStream<driverpb::TaskStatsResponse>* stream = s.get();
        {
          std::lock_guard<std::mutex> lock(mu_);
          streams_[i] = std::move(s);
        }
        driverpb::TaskStatsResponse r;
        bool first = true;
        while (!ending_.load() && stream->Next(&r)) {
          if (first) ++streaming_;
          first = false;
          ++samples_;
        }
      });
    }
  }
  ~StatsReaders() { Stop(); }
  StatsReaders(const StatsReaders&) = delete;
  StatsReaders& operator=(const StatsReaders&) = delete;

  // Streams that have delivered their first sample.
  size_t streaming() const { return streaming_.load(); }
  uint64_t samples() const { return samples_.load(); }

  void Stop() {
    ending_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : streams_) {
        if (s) s->Cancel();
      }
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<uint64_t> samples_{0};
  std::atomic<size_t> streaming_{0};
  std::atomic<bool> ending_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>>> streams_;  // mu_
  std::vector<std::thread> readers_;
};

// A bare stats server process with its client and streams.
struct BareServer {
  int cqThreads = 1;
  std::unique_ptr<Process> process;
  std::unique_ptr<PluginClient> client;
  std::unique_ptr<StatsReaders> readers;
  double cpu0 = 0, cpu1 = 0;
  uint64_t samples0 = 0, samples1 = 0;

  double PerSample() const {
    const uint64_t taken = samples1 - samples0;
    return taken ? (cpu1 - cpu0) / static_cast<double>(taken) : 0;
  }
};

// Starts this program as a bare stats server on socket serving the tasks
// of taskFile; waits for its "ready" line.
common::Result<std::unique_ptr<Process>> StartBareServer(const std::string& socket,
                                                         const std::string& taskFile,
                                                         int cqThreads) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Errorf("cannot find this program: %s", ec.message().c_str());
  SpawnOptions spawn;
  spawn.program = self.string();
  spawn.args = {"--bare-stats-server", socket, taskFile, std::to_string(cqThreads)};
  spawn.env = CurrentEnvironment();
  common::Result<std::unique_ptr<Process>> process = Process::Spawn(std::move(spawn));
  if (!process.ok()) return process.error();
  common::Result<std::string> line = (*process)->FirstStdoutLine(std::chrono::seconds(30));
  if (!line.ok()) return line.error();
  if (*line != "ready") return common::Errorf("unexpected first line %s", line->c_str());
  return process;
}

template <typename Body>
void InParallel(size_t n, size_t width, Body body) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < std::min(n, width); ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
    });
  }
  for (auto& t : threads) t.join();
}

// The IDs of the tasks that started.
std::vector<std::string> StartedIds(const std::vector<Task>& tasks) {
  std::vector<std::string> ids;
  for (const Task& t : tasks) {
    if (t.started) ids.push_back(t.config.id());
  }
  return ids;
}

// Starts n busybox tasks through the plugin, eight at a time, each in an
// allocation of its own under scratch.
std::vector<Task> StartTasks(PluginClient& client, const std::string& scratch,
                             const std::string& driverConfig, size_t n) {
  std::vector<Task> tasks(n);
  InParallel(n, 8, [&](size_t i) {
    TaskDescription d;
    d.name = "busybox";
    d.job_name = d.task_group_name = "bench";
    d.alloc_id = NewUniqueId("b");
    auto dir = AllocDir::Create(scratch + "/allocs", d.alloc_id, d.name);
    if (!dir.ok()) return;
    Task& t = tasks[i];
    t.config = BuildTaskConfig(d, d.alloc_id + "/" + NewUniqueId("t"), *dir, driverConfig);
    t.container = ContainerName(d.name, d.alloc_id);
    auto start = client.StartTask(t.config);
    if (!start.ok()) {
      std::fprintf(stderr, "start %s: %s\n", t.container.c_str(), StatusText(start.status).c_str());
      return;
    }
    t.started = true;
    auto inspect = client.InspectTask(t.config.id());
    if (inspect.ok()) t.pid = std::atoi(inspect.reply.driver().attributes().at("pid").c_str());
  });
  return tasks;
}

// Waits until want streams of r deliver, or a deadline that grows with n.
void WaitStreaming(const StatsReaders& r, size_t want, size_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(120 + n / 2);
  while (r.streaming() < want && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The cgroup files of every running task: opened for the direct reads,
// and named for the bare servers.
struct TaskFiles {
  lxc::CgroupVersion version = lxc::CgroupVersion::kV1;
  std::vector<std::unique_ptr<DirectReader>> direct;
  std::vector<bench::BareStatsTask> bare;
};

TaskFiles ResolveTaskFiles(const std::vector<Task>& tasks) {
  TaskFiles out;
  out.version = lxc::cgroupVersionOf(lxc::detectCgroupLayout("/").layout);
  const std::vector<lxc::cgroupHierarchy> hierarchies =
      lxc::parseCgroupHierarchies(ReadText("/proc/self/mountinfo"));
  for (const Task& t : tasks) {
    if (t.pid <= 0) continue;
    auto dirs = lxc::resolveCgroupDirs(hierarchies, out.version,
                                       ReadText("/proc/" + std::to_string(t.pid) + "/cgroup"));
    if (!dirs.ok()) continue;
    std::vector<std::string> items;
    for (const std::string& item : SampleItems(out.version)) {
      items.push_back(dirs->dirOf(item) + "/" + item);
    }
    out.direct.push_back(std::make_unique<DirectReader>(items));
    out.bare.push_back({t.config.id(), *dirs});
  }
  return out;
}

// The bare servers, one and two threads on their completion queue, each
// with a stream per task like the plugin's; those that could not start
// are left out (and said so).
std::vector<std::unique_ptr<BareServer>> StartBareServers(
    const std::string& scratch, const std::vector<bench::BareStatsTask>& tasks) {
  std::vector<std::unique_ptr<BareServer>> bares;
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  const std::string taskFile = scratch + "/bare-tasks";
  if (!bench::WriteBareStatsTasks(taskFile, tasks)) {
    std::fprintf(stderr, "bare servers: cannot write the task file\n");
    return bares;
  }
  for (int cqThreads : {1, 2}) {
    auto bare = std::make_unique<BareServer>();
    bare->cqThreads = cqThreads;
    const std::string socket = scratch + "/bare-" + std::to_string(cqThreads) + ".sock";
    auto process = StartBareServer(socket, taskFile, cqThreads);
    if (!process.ok()) {
      std::fprintf(stderr, "bare server: %s\n", process.error().message().c_str());
      continue;
    }
    bare->process = std::move(*process);
    bare->client = std::make_unique<PluginClient>(DialUnix(socket, nullptr));
    bare->readers = std::make_unique<StatsReaders>(*bare->client, ids);
    bares.push_back(std::move(bare));
  }
  return bares;
}

// The direct reads of one way over a window: every task's items once a
// second, by a thread of its own.
struct Paced {
  size_t bytes = 0;
  uint64_t samples = 0;
  double seconds = 0;
  double PerSample() const { return samples ? seconds / static_cast<double>(samples) : 0; }
};

void ReadPaced(std::vector<std::unique_ptr<DirectReader>>& direct, Clock::time_point first,
               Clock::time_point end, bool reopen, Paced* out) {
  const double began = ThreadCpuSeconds();
  for (auto round = first; round < end; round += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(round);
    for (auto& r : direct) {
      out->bytes += reopen ? r->SampleReopening() : r->Sample();
      ++out->samples;
    }
  }
  out->seconds = ThreadCpuSeconds() - began;
}

// For reference: the same reads back to back for two seconds, as fast as
// they go (warm caches, no wake-ups), which no once-a-second reader gets.
double BackToBackPerSample(std::vector<std::unique_ptr<DirectReader>>& direct) {
  uint64_t samples = 0;
  const double began = ThreadCpuSeconds();
  for (const auto end = Clock::now() + std::chrono::seconds(2);
       Clock::now() < end && !direct.empty();) {
    for (auto& r : direct) {
      (void)r->Sample();
      ++samples;
    }
  }
  return samples ? (ThreadCpuSeconds() - began) / static_cast<double>(samples) : 0;
}

// What the window measured.
struct Measured {
  double cpu = 0;  // plugin CPU seconds in the window
  uint64_t samples = 0;
  long threads = 0;
  long rssKb = 0;
  Paced kept, reopened;
  double backToBack = 0;
  double PerSample() const { return samples ? cpu / static_cast<double>(samples) : 0; }
};

// Over window seconds: the plugin's CPU and samples, the bare servers'
// (into each), and the direct reads of both ways in the same window, half
// a second apart so that neither warms the other's caches.
Measured MeasureWindow(pid_t pluginPid, const StatsReaders& pluginStreams, TaskFiles& files,
                       std::vector<std::unique_ptr<BareServer>>& bares, int window) {
  Measured m;
  const auto now = Clock::now();
  const auto end = now + std::chrono::seconds(window);
  std::thread keptThread(ReadPaced, std::ref(files.direct), now, end, false, &m.kept);
  std::thread reopenedThread(ReadPaced, std::ref(files.direct),
                             now + std::chrono::milliseconds(500), end, true, &m.reopened);
  for (auto& b : bares) {
    b->samples0 = b->readers->samples();
    b->cpu0 = ProcessCpuSeconds(b->process->pid());
  }
  const uint64_t samples0 = pluginStreams.samples();
  const double cpu0 = ProcessCpuSeconds(pluginPid);
  std::this_thread::sleep_until(end);
  m.cpu = ProcessCpuSeconds(pluginPid) - cpu0;
  m.samples = pluginStreams.samples() - samples0;
  for (auto& b : bares) {
    b->cpu1 = ProcessCpuSeconds(b->process->pid());
    b->samples1 = b->readers->samples();
  }
  m.threads = StatusNumber(pluginPid, "Threads");
  m.rssKb = StatusNumber(pluginPid, "VmRSS");
  keptThread.join();
  reopenedThread.join();
  m.backToBack = BackToBackPerSample(files.direct);
  return m;
}

void PrintReport(size_t n, size_t running, double startSeconds, int window, long baseThreads,
                 const Measured& m, lxc::CgroupVersion version,
                 const std::vector<std::unique_ptr<BareServer>>& bares) {
  const double perSample = m.PerSample();
  const auto times = [&](double base) { return base > 0 ? perSample / base : 0.0; };
  const double ratio = times(m.kept.PerSample());
  std::printf("bench_scale: %zu tasks (%zu running) started in %.1f s; window %d s\n", n, running,
              startSeconds, window);
  std::printf("  %-40s %12s %9s\n", "measure", "value", "plugin/x");
  std::printf("  %-40s %12ld\n", "plugin threads (before tasks)", baseThreads);
  std::printf("  %-40s %12ld\n", "plugin threads", m.threads);
  std::printf("  %-40s %8.1f MiB\n", "plugin RSS", static_cast<double>(m.rssKb) / 1024.0);
  std::printf("  %-40s %10.2f %%\n", "plugin CPU", m.cpu / window * 100.0);
  std::printf("  %-40s %12llu\n", "samples received in the window",
              static_cast<unsigned long long>(m.samples));
  std::printf("  %-40s %9.1f us\n", "plugin CPU per sample", perSample * 1e6);
  std::printf("  %-40s %9.1f us %8.2fx   (%zu items, %zu bytes)\n",
              "direct: kept descriptors, pread", m.kept.PerSample() * 1e6, ratio,
              SampleItems(version).size(), m.kept.samples ? m.kept.bytes / m.kept.samples : 0);
  std::printf("  %-40s %9.1f us %8.2fx\n", "direct: open, read, close each time",
              m.reopened.PerSample() * 1e6, times(m.reopened.PerSample()));
  std::printf("  %-40s %9.1f us %8.2fx\n", "direct: pread back to back (warm)", m.backToBack * 1e6,
              times(m.backToBack));
  for (const auto& b : bares) {
    char name[64];
    std::snprintf(name, sizeof(name), "bare gRPC server, %d CQ thread%s", b->cqThreads,
                  b->cqThreads == 1 ? "" : "s");
    std::printf("  %-40s %9.1f us %8.2fx   (%llu samples, %.1f x direct)\n", name,
                b->PerSample() * 1e6, times(b->PerSample()),
                static_cast<unsigned long long>(b->samples1 - b->samples0),
                m.kept.PerSample() > 0 ? b->PerSample() / m.kept.PerSample() : 0.0);
  }
  std::printf("goals:\n");
  std::printf("  %-46s %s%s\n", "at most 64 plugin threads at 1000 tasks",
              m.threads <= 64 ? "pass" : "short", n < 1000 ? " (measured at fewer tasks)" : "");
  std::printf("  %-46s %s\n", "CPU per sample at most 1.5x the kept-descriptor reads",
              ratio > 0 && ratio <= 1.5 ? "pass" : "short");
  std::fflush(stdout);
}

// Stops and destroys every started task (busybox ignores the halt
// request; a zero timeout stops it outright); whatever the plugin could
// not remove goes through liblxc's tools.
void RemoveTasks(PluginClient& client, const std::string& lxcPath, const std::vector<Task>& tasks,
                 std::vector<std::thread>& waiters) {
  InParallel(tasks.size(), 16, [&](size_t i) {
    if (tasks[i].started) (void)client.StopTask(tasks[i].config.id(), std::chrono::seconds(0), "");
  });
  for (auto& t : waiters) t.join();
  InParallel(tasks.size(), 16, [&](size_t i) {
    if (tasks[i].started) (void)client.DestroyTask(tasks[i].config.id(), true);
    std::error_code exists;
    if (!tasks[i].container.empty() &&
        std::filesystem::exists(lxcPath + "/" + tasks[i].container, exists)) {
      (void)RemoveContainer(lxcPath, tasks[i].container);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare-stats-server") {
    return bench::RunBareStatsServer(std::vector<std::string>(argv + 2, argv + argc));
  }
  const size_t n = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 10;
  const int window = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  const std::string plugin = argc > 3 ? argv[3] : "build/main/tarvo-driver-lxc";
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_scale: real containers need root\n");
    return 2;
  }
  // Two streams per task on the host's side, each a thread here.
  rlimit nofile{65536, 65536};
  (void)setrlimit(RLIMIT_NOFILE, &nofile);

  const std::string scratch =
      (std::filesystem::temp_directory_path() / NewUniqueId("bench-scale")).string();
  const std::string lxcPath = scratch + "/lxc";
  std::filesystem::create_directories(lxcPath);

  LaunchOptions options = DefaultLaunchOptions(plugin);
  options.env["TMPDIR"] = scratch;
  auto launched = PluginHost::Launch(options);
  if (!launched.ok()) {
    std::fprintf(stderr, "launch: %s\n", launched.error().message().c_str());
    return 1;
  }
  PluginHost& host = **launched;
  PluginClient& client = host.client();
  const pid_t pluginPid = host.process().pid();
  if (common::Error err = host.Configure(nlohmann::json{{"lxc_path", lxcPath}})) {
    std::fprintf(stderr, "configure: %s\n", err.message().c_str());
    return 1;
  }
  auto schema = client.TaskConfigSchema();
  auto driverConfig = EncodeWithSchema(schema.reply.spec(), {{"template", "busybox"}});
  if (!schema.ok() || !driverConfig.ok()) {
    std::fprintf(stderr, "task schema unusable\n");
    return 1;
  }
  const long baseThreads = StatusNumber(pluginPid, "Threads");

  const auto startBegan = Clock::now();
  const std::vector<Task> tasks = StartTasks(client, scratch, *driverConfig, n);
  const double startSeconds = std::chrono::duration<double>(Clock::now() - startBegan).count();
  const size_t running = std::count_if(tasks.begin(), tasks.end(),
                                       [](const Task& t) { return t.started && t.pid > 0; });

  // Every task: an open wait and a stream at one sample a second.
  const std::vector<std::string> ids = StartedIds(tasks);
  std::vector<std::thread> waiters;
  for (const std::string& id : ids) {
    waiters.emplace_back([&client, id] { (void)client.WaitTask(id, std::chrono::hours(1)); });
  }
  StatsReaders pluginStreams(client, ids);
  WaitStreaming(pluginStreams, running, n);

  TaskFiles files = ResolveTaskFiles(tasks);
  std::vector<std::unique_ptr<BareServer>> bares = StartBareServers(scratch, files.bare);
  for (const auto& b : bares) WaitStreaming(*b->readers, files.bare.size(), n);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // settle

  const Measured measured = MeasureWindow(pluginPid, pluginStreams, files, bares, window);
  PrintReport(n, running, startSeconds, window, baseThreads, measured, files.version, bares);

  // Everything ends: streams, then the tasks, then the plugin.
  bares.clear();  // their streams end, and the processes are killed
  pluginStreams.Stop();
  RemoveTasks(client, lxcPath, tasks, waiters);
  (void)host.Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
