// The plugin with many real tasks: N busybox tasks, each with an open
// WaitTask and a TaskStats stream at one sample a second, driven through
// the test host over the plugin's socket. Over a measuring window it
// prints the plugin's threads, RSS and CPU, the CPU per statistics sample,
// and, in the same run, the CPU of reading the same cgroup files directly
// (open, read, close of each item a sample reads), with the ratio and
// whether each goal is met.
//
//   bench_scale [tasks] [window seconds] [plugin binary]
//
// Needs root, liblxc and the busybox template; every container it makes
// has a name of its own and is removed at the end.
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

#include "lxc/cgroup.h"
#include "lxc/cgroup_files.h"
#include "testhost/containers.h"
#include "testhost/host.h"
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

// The process's user plus system CPU time in seconds.
double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd field overall; utime the 14th.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One item read the way a reader without descriptors of its own does.
size_t ReadOnce(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char buf[8192];
  size_t total = 0;
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) total += n;
  std::fclose(f);
  return total;
}

struct Task {
  driverpb::TaskConfig config;
  std::string container;
  int pid = 0;
  bool started = false;
};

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

}  // namespace

int main(int argc, char** argv) {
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

  std::vector<Task> tasks(n);
  const auto startBegan = Clock::now();
  InParallel(n, 8, [&](size_t i) {
    TaskDescription d;
    d.name = "busybox";
    d.job_name = d.task_group_name = "bench";
    d.alloc_id = NewUniqueId("b");
    auto dir = AllocDir::Create(scratch + "/allocs", d.alloc_id, d.name);
    if (!dir.ok()) return;
    Task& t = tasks[i];
    t.config = BuildTaskConfig(d, d.alloc_id + "/" + NewUniqueId("t"), *dir, *driverConfig);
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
  const double startSeconds = std::chrono::duration<double>(Clock::now() - startBegan).count();
  const size_t running = std::count_if(tasks.begin(), tasks.end(),
                                       [](const Task& t) { return t.started && t.pid > 0; });

  // Every task: an open wait and a stream at one sample a second.
  std::atomic<uint64_t> samples{0};
  std::atomic<bool> ending{false};
  std::mutex streamsMu;
  std::vector<std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>>> streams(n);
  std::vector<std::thread> readers;
  std::vector<std::thread> waiters;
  std::atomic<size_t> streaming{0};
  for (size_t i = 0; i < n; ++i) {
    if (!tasks[i].started) continue;
    waiters.emplace_back(
        [&, i] { (void)client.WaitTask(tasks[i].config.id(), std::chrono::hours(1)); });
    readers.emplace_back([&, i] {
      std::unique_ptr<ServerStream<driverpb::TaskStatsResponse>> s =
          client.TaskStats(tasks[i].config.id(), std::chrono::seconds(1));
      ServerStream<driverpb::TaskStatsResponse>* stream = s.get();
      {
        std::lock_guard<std::mutex> lock(streamsMu);
        streams[i] = std::move(s);
      }
      driverpb::TaskStatsResponse r;
      bool first = true;
      while (!ending.load() && stream->Next(&r)) {
        if (first) ++streaming;
        first = false;
        ++samples;
      }
    });
  }
  const auto openDeadline = Clock::now() + std::chrono::seconds(120 + n / 2);
  while (streaming.load() < running && Clock::now() < openDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // settle

  const uint64_t samples0 = samples.load();
  const double cpu0 = ProcessCpuSeconds(pluginPid);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double cpu1 = ProcessCpuSeconds(pluginPid);
  const uint64_t samples1 = samples.load();
  const long threads = StatusNumber(pluginPid, "Threads");
  const long rssKb = StatusNumber(pluginPid, "VmRSS");

  // The same files, read directly from this thread, in rounds over every
  // task; the plugin's streams keep running meanwhile, as they would.
  const lxc::CgroupVersion version = lxc::cgroupVersionOf(lxc::detectCgroupLayout("/").layout);
  const std::vector<lxc::cgroupHierarchy> hierarchies =
      lxc::parseCgroupHierarchies(ReadText("/proc/self/mountinfo"));
  std::vector<std::vector<std::string>> paths;
  for (const Task& t : tasks) {
    if (t.pid <= 0) continue;
    auto dirs = lxc::resolveCgroupDirs(hierarchies, version,
                                       ReadText("/proc/" + std::to_string(t.pid) + "/cgroup"));
    if (!dirs.ok()) continue;
    std::vector<std::string> items;
    for (const std::string& item : SampleItems(version)) {
      items.push_back(dirs->dirOf(item) + "/" + item);
    }
    paths.push_back(std::move(items));
  }
  size_t bytes = 0;
  uint64_t directSamples = 0;
  const double direct0 = ThreadCpuSeconds();
  const auto directEnd = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < directEnd && !paths.empty()) {
    for (const auto& items : paths) {
      for (const std::string& p : items) bytes += ReadOnce(p);
      ++directSamples;
    }
  }
  const double directSeconds = ThreadCpuSeconds() - direct0;

  const uint64_t taken = samples1 - samples0;
  const double cpuPerSample = taken ? (cpu1 - cpu0) / static_cast<double>(taken) : 0;
  const double directPerSample =
      directSamples ? directSeconds / static_cast<double>(directSamples) : 0;
  const double ratio = directPerSample > 0 ? cpuPerSample / directPerSample : 0;

  std::printf("bench_scale: %zu tasks (%zu running) started in %.1f s; window %d s\n", n, running,
              startSeconds, window);
  std::printf("  %-34s %12s\n", "measure", "value");
  std::printf("  %-34s %12ld\n", "plugin threads (before tasks)", baseThreads);
  std::printf("  %-34s %12ld\n", "plugin threads", threads);
  std::printf("  %-34s %9.1f MiB\n", "plugin RSS", static_cast<double>(rssKb) / 1024.0);
  std::printf("  %-34s %11.2f %%\n", "plugin CPU", (cpu1 - cpu0) / window * 100.0);
  std::printf("  %-34s %12llu\n", "samples received in the window",
              static_cast<unsigned long long>(taken));
  std::printf("  %-34s %9.1f us\n", "plugin CPU per sample", cpuPerSample * 1e6);
  std::printf("  %-34s %9.1f us   (%zu items, %zu bytes read)\n", "same files read directly",
              directPerSample * 1e6, SampleItems(version).size(),
              directSamples ? bytes / directSamples : 0);
  std::printf("  %-34s %11.2fx\n", "ratio", ratio);
  std::printf("goals:\n");
  std::printf("  %-46s %s%s\n", "at most 64 plugin threads at 1000 tasks",
              threads <= 64 ? "pass" : "short", n < 1000 ? " (measured at fewer tasks)" : "");
  std::printf("  %-46s %s\n", "CPU per sample at most 1.5x the direct reads",
              ratio > 0 && ratio <= 1.5 ? "pass" : "short");
  std::fflush(stdout);

  // Everything ends: streams, then the tasks (busybox ignores the halt
  // request; a zero timeout stops it outright), then the plugin.
  ending = true;
  {
    std::lock_guard<std::mutex> lock(streamsMu);
    for (auto& s : streams) {
      if (s) s->Cancel();
    }
  }
  for (auto& t : readers) t.join();
  InParallel(n, 16, [&](size_t i) {
    if (!tasks[i].started) return;
    (void)client.StopTask(tasks[i].config.id(), std::chrono::seconds(0), "");
  });
  for (auto& t : waiters) t.join();
  InParallel(n, 16, [&](size_t i) {
    if (tasks[i].started) (void)client.DestroyTask(tasks[i].config.id(), true);
    // Whatever the plugin could not remove goes through liblxc's tools.
    std::error_code exists;
    if (!tasks[i].container.empty() &&
        std::filesystem::exists(lxcPath + "/" + tasks[i].container, exists)) {
      (void)RemoveContainer(lxcPath, tasks[i].container);
    }
  });
  (void)host.Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
