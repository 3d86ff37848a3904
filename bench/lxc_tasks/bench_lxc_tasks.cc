// Many tasks on one node: starts N tasks on the scripted liblxc, opens one
// wait and one statistics stream (1 s interval) per task, and measures the
// driver's threads and the CPU time the process uses while the streams run.
//
// Usage: bench_lxc_tasks [tasks] [seconds]   (defaults: 1000 tasks, 10 s)

#include <sys/resource.h>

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

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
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
    if (task->EncodeConcreteDriverConfig(options)) return 1;
    auto started = driver->StartTask(task);
    if (!started.ok()) {
      std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
      return 1;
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
  const int threads = ThreadCount() - baseThreads - 1;  // without the reader

  std::printf("tasks=%d waits=%d stats_streams=%d\n", tasks, tasks, tasks);
  std::printf("driver_threads=%d threads_per_task=%.4f\n", threads,
              static_cast<double>(threads) / tasks);
  std::printf("samples_per_second=%.1f (expected about %d)\n", static_cast<double>(taken) / seconds,
              tasks);
  std::printf("cpu_percent_of_one_core=%.2f cpu_us_per_sample=%.1f\n", cpu / seconds * 100,
              taken > 0 ? cpu * 1e6 / taken : 0.0);

  done = true;
  reader.join();
  cancel();
  return 0;
}
