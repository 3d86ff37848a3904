// The console relay's cost with many idle tasks: 10, 100 and 1000 tasks
// attached (pipes stand in for the consoles and the host's log pipes), side
// by side: threads added, CPU while every console is quiet, memory per task,
// and the time one console line takes to pass with all the others attached.
//
//   bench_console_relay [seconds] [tasks...]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lxc/console.h"

namespace {

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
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
  long threads = 0;
  double idle_cpu_us_per_task_second = 0;
  double kib_per_task = 0;
  double line_us = 0;
};

bool Measure(int tasks, int seconds, Measurement* out) {
  const long baseThreads = StatusField("Threads");
  const long baseRss = StatusField("VmRSS");
  std::vector<int> writers;  // the monitors' ends
  std::vector<int> readers;  // the host's ends
  {
    lxc::consoleRelay relay(nullptr);
    for (int i = 0; i < tasks; ++i) {
      int source[2];
      int target[2];
      if (pipe2(source, O_CLOEXEC) != 0 || pipe2(target, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return false;
      }
      fcntl(source[0], F_SETFL, O_NONBLOCK);
      relay.Attach("task-" + std::to_string(i), lxc::uniqueFd(source[0]), lxc::uniqueFd(target[1]));
      writers.push_back(source[1]);
      readers.push_back(target[0]);
    }
    out->tasks = tasks;
    out->threads = StatusField("Threads") - baseThreads;
    out->kib_per_task = static_cast<double>(StatusField("VmRSS") - baseRss) / tasks;

    const double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    out->idle_cpu_us_per_task_second = (CpuSeconds() - cpuBefore) * 1e6 / tasks / seconds;

    // One line at a time through the middle task.
    constexpr int kLines = 200;
    const int w = writers[tasks / 2];
    const int r = readers[tasks / 2];
    const char line[] = "a console line of a task\r\n";
    char buffer[256];
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
      if (write(w, line, sizeof(line) - 1) != static_cast<ssize_t>(sizeof(line) - 1)) return false;
      struct pollfd p = {r, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1 || read(r, buffer, sizeof(buffer)) <= 0) return false;
    }
    out->line_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count() /
        kLines;
  }
  for (int fd : writers) close(fd);
  for (int fd : readers) close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10, 100, 1000};
  // Four descriptors per task here (the relay's two and the stand-ins').
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<Measurement> results;
  for (int tasks : counts) {
    Measurement m;
    if (!Measure(tasks, seconds, &m)) {
      std::fprintf(stderr, "measuring %d tasks failed\n", tasks);
      return 1;
    }
    results.push_back(m);
  }
  std::printf("%8s %8s %22s %12s %12s %14s %14s\n", "tasks", "threads", "idle cpu us/task/s",
              "KiB/task", "line us", "tasks ratio", "line ratio");
  for (const Measurement& m : results) {
    std::printf("%8d %8ld %22.3f %12.2f %12.1f %14.1f %14.2f\n", m.tasks, m.threads,
                m.idle_cpu_us_per_task_second, m.kib_per_task, m.line_us,
                static_cast<double>(m.tasks) / results[0].tasks, m.line_us / results[0].line_us);
  }
  return 0;
}
