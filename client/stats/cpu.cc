#include "client/stats/cpu.h"

#include <sched.h>

#include <cstdint>
#include <thread>
#include <utility>

namespace stats {

int NodeCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

CpuStats::CpuStats() : CpuStats([] { return Clock::now(); }, NodeCpuCount()) {}

CpuStats::CpuStats(NowFunc now, int totalCpus) : now_(std::move(now)), totalCpus_(totalCpus) {}

double CpuStats::Percent(double cpuTime) {
  const Clock::time_point now = now_();
  double percent = 0;
  if (prevCpuTime_ != 0) {
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - prevTime_).count();
    const double growth = cpuTime - prevCpuTime_;
    if (elapsed > 0 && growth > 0) percent = growth / static_cast<double>(elapsed) * 100;
  }
  // Every call becomes the base of the next, also a falling total (a counter
  // reset) and a total of 0 (which leaves the tracker unprimed).
  prevCpuTime_ = cpuTime;
  prevTime_ = now;
  return percent;
}

}  // namespace stats
