// Many tasks on one node: for N = 10, 100 and 1000 tasks side by side, starts
// N tasks on the scripted liblxc, opens one wait and one statistics stream
// (1 s interval) per task, and measures the driver's threads and the CPU time
// the process uses while the streams run. The last columns compare each row
// with the first, so growth in threads or CPU per task shows as a ratio.
//
// Usage: bench_lxc_tasks [seconds] [tasks...]   (defaults: 5 s; 10 100 1000)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "logging/logger.h"
#include "lxc/config.h"
#include "lxc/driver.h"
#include "support/lxc_fake.h"

namespace {

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Measurement {
  int tasks = 0;
  int threads = 0;
  double samples_per_second = 0;
  double cpu_percent = 0;
};

// Runs one configuration with its own driver; false when a start fails.
bool Measure(int tasks, int seconds, Measurement* out) {
  auto api = support::FakeApi::Make();
  auto driver = lxc::NewLXCDriverWithApi(logging::Discard(), api);
  const int baseThreads = ThreadCount();

  lxc::TaskConfig options;
  options.Template = "busybox";
  for (int i = 0; i < tasks; ++i) {
    auto task = std::make_shared<drivers::TaskConfig>();
    task->ID = "task-" + std::to_string(i);
    task->Name = "t" + std::to_string(i);
    task->AllocID = "bench";
    task->AllocDir = "/nonexistent-bench-alloc";
    task->Resources = std::make_shared<drivers::Resources>();
    task->Resources->TarvoResources = std::make_shared<drivers::AllocatedTaskResources>();
    task->Resources->LinuxResources = std::make_shared<drivers::LinuxResources>();
    if (task->EncodeConcreteDriverConfig(options)) return false;
    auto started = driver->StartTask(task);
    if (!started.ok()) {
      std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
      return false;
    }
    const std::string name = task->Name + "-bench";
    api->SetCgroupValue(name, "cpuacct.stat", "user 10\nsystem 5");
    api->SetCgroupValue(name, "cpuacct.usage", "1000");
    api->SetCgroupValue(name, "memory.stat", "rss 1\ncache 2");
  }

  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  std::vector<drivers::Stream<drivers::ExitResult>> waits;
  std::vector<drivers::Stream<structs::TaskResourceUsage>> streams;
  for (int i = 0; i < tasks; ++i) {
    waits.push_back(*driver->WaitTask(ctx, "task-" + std::to_string(i)));
    streams.push_back(
        *driver->TaskStats(ctx, "task-" + std::to_string(i), std::chrono::seconds(1)));
  }

  // One reader drains every stream, as the host's stream handlers would.
  std::atomic<bool> done{false};
  std::atomic<long> samples{0};
  std::thread reader([&] {
    while (!done) {
      for (auto& s : streams) {
        if (s->Recv(nullptr, {}, common::Duration::zero())) ++samples;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpuBefore = CpuSeconds();
  const long samplesBefore = samples;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpuBefore;
  const long taken = samples - samplesBefore;

  out->tasks = tasks;
  out->threads = ThreadCount() - baseThreads - 1;  // without the reader
  out->samples_per_second = static_cast<double>(taken) / seconds;
  out->cpu_percent = cpu / seconds * 100;

  done = true;
  reader.join();
  cancel();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};

  std::vector<Measurement> rows;
  for (int tasks : sizes) {
    Measurement m;
    if (!Measure(tasks, seconds, &m)) return 1;
    rows.push_back(m);
  }

  // Each task has one wait and one statistics stream open.
  std::printf("%8s %8s %12s %10s %14s %12s %14s\n", "tasks", "threads", "samples/s", "cpu%",
              "cpu%/task", "tasks ratio", "cpu/task ratio");
  const Measurement& first = rows.front();
  const double firstPerTask = first.cpu_percent / first.tasks;
  for (const Measurement& m : rows) {
    const double perTask = m.cpu_percent / m.tasks;
    std::printf("%8d %8d %12.1f %10.2f %14.5f %12.1f %14.2f\n", m.tasks, m.threads,
                m.samples_per_second, m.cpu_percent, perTask,
                static_cast<double>(m.tasks) / first.tasks,
                firstPerTask > 0 ? perTask / firstPerTask : 0.0);
  }
  return 0;
}
