// CpuStats turns successive running totals of CPU time into a rate.
//
// Each Percent call records the given total and the current monotonic time
// as the new previous sample and returns the growth since the previous
// call per elapsed nanosecond, times 100. The first call, and the call after
// a total of 0, only primes the tracker and returns 0.
//
// A tracker has no lock: calls on one tracker must not overlap; the caller
// serialises them. Distinct trackers are independent.
#pragma once

#include <chrono>
#include <functional>

namespace stats {

class CpuStats {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the monotonic clock. Tests give their own to control elapsed time.
  using NowFunc = std::function<Clock::time_point()>;

  // Uses the steady clock and the number of CPUs this process can use.
  CpuStats();
  CpuStats(NowFunc now, int totalCpus);

  CpuStats(const CpuStats&) = delete;
  CpuStats& operator=(const CpuStats&) = delete;

  // Takes the current running total (nanoseconds for a percentage of one
  // CPU) and returns its growth rate since the previous call; 0 when
  // unprimed, when no time passed or when the total did not grow. Not
  // capped at 100.
  double Percent(double cpuTime);

  // The node's CPU count, fixed when the tracker is made.
  int TotalCpus() const { return totalCpus_; }

 private:
  NowFunc now_;
  double prevCpuTime_ = 0;  // 0: no usable sample yet
  Clock::time_point prevTime_;
  int totalCpus_;
};

// The number of CPUs the process may run on (its affinity mask), at least 1.
int NodeCpuCount();

}  // namespace stats
