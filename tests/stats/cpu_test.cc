/*
 * Feeds CpuStats running totals under a hand-moved clock and checks the percentage that each call
 * returns. A tracker measures against the total and time left by its previous call, so the steps
 * of a case share one tracker and their order matters. The default-constructed trackers at the end
 * use the node's CPU count and real time, so only loose bounds are checked there.
 */
#include "client/stats/cpu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace stats {
namespace {

using Clock = CpuStats::Clock;

// A monotonic clock that moves only when the test says so.
struct FakeClock {
  // Starting an hour past the epoch leaves room to move the clock back.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  CpuStats::NowFunc Func() {
    // The function reads now through this object, so the clock must outlive the tracker and must
    // not move in memory.
    return [this] { return now; };
  }
};

struct Step {
  int64_t advance_ns;  // clock movement before the call
  double total;
  double want;
};

constexpr int64_t kSecond = 1000000000;

// Going from 1e9 to 1.5e9 in one second gives 0.5e9 / 1e9 * 100 = 50. The trackers here have 4
// CPUs, yet no expected value is divided by that count.
TEST(CpuStatsTest, PercentFollowsTheTotals) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"first call primes", {{0, 5e9, 0}}},
      {"zero first total leaves it unprimed", {{0, 0, 0}, {kSecond, 1e9, 0}, {kSecond, 1.5e9, 50}}},
      {"half a cpu", {{0, 1e9, 0}, {kSecond, 1.5e9, 50}}},
      {"no cap at one cpu", {{0, 1e9, 0}, {kSecond, 3e9, 200}}},
      {"elapsed counts from the priming call", {{0, 1e9, 0}, {2 * kSecond, 2e9, 50}}},
      {"falling total gives 0 and is the new base",
       {{0, 2e9, 0}, {kSecond, 1e9, 0}, {kSecond, 1.5e9, 50}}},
      {"unchanged total", {{0, 1e9, 0}, {kSecond, 1e9, 0}}},
      {"same nanosecond", {{0, 1e9, 0}, {0, 2e9, 0}, {kSecond, 2.5e9, 50}}},
      {"zero total unprimes again",
       {{0, 1e9, 0}, {kSecond, 0, 0}, {kSecond, 1e9, 0}, {kSecond, 1.5e9, 50}}},
      {"units are not converted", {{0, 100, 0}, {kSecond, 350, 250.0 / 1e9 * 100}}},
      {"no rounding", {{0, 1, 0}, {3, 2, 1.0 / 3.0 * 100}}},
      {"negative totals", {{0, -5, 0}, {kSecond, -2, 3.0 / 1e9 * 100}}},
      {"successive intervals", {{0, 1e9, 0}, {kSecond, 2e9, 100}, {kSecond / 2, 2.25e9, 50}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    CpuStats tracker(clock.Func(), 4);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.now += std::chrono::nanoseconds(s.advance_ns);
      EXPECT_DOUBLE_EQ(tracker.Percent(s.total), s.want) << c.what << ", call " << i;
    }
  }
}

TEST(CpuStatsTest, ClockGoingBackGivesZero) {
  FakeClock clock;
  CpuStats tracker(clock.Func(), 1);
  EXPECT_EQ(tracker.Percent(1e9), 0);
  clock.now -= std::chrono::seconds(1);
  EXPECT_EQ(tracker.Percent(2e9), 0);
  // That call still became the base.
  clock.now += std::chrono::seconds(1);
  // The base is 2e9 at the earlier time, so 0.5e9 over one second gives 50; measured from the
  // first call, no time would have passed.
  EXPECT_DOUBLE_EQ(tracker.Percent(2.5e9), 50);
}

TEST(CpuStatsTest, ReadsTheClockOncePerCall) {
  int reads = 0;
  Clock::time_point now{};
  CpuStats tracker(
      [&] {
        ++reads;
        return now;
      },
      2);
  EXPECT_EQ(reads, 0);
  tracker.Percent(1);
  tracker.Percent(2);
  // A zero total costs a clock read too.
  tracker.Percent(0);
  EXPECT_EQ(reads, 3);
}

TEST(CpuStatsTest, CpuCountIsKeptAndDefaultsToTheNodes) {
  FakeClock clock;
  EXPECT_EQ(CpuStats(clock.Func(), 7).TotalCpus(), 7);
  CpuStats real;
  EXPECT_GE(NodeCpuCount(), 1);
  EXPECT_EQ(real.TotalCpus(), NodeCpuCount());
}

TEST(CpuStatsTest, DefaultTrackerMeasuresOnTheSteadyClock) {
  CpuStats tracker;
  EXPECT_EQ(tracker.Percent(1e9), 0);
  // Guarantees that time passes between the calls; its exact length is unknown, so only sign and
  // finiteness are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double p = tracker.Percent(2e9);
  EXPECT_GT(p, 0);
  EXPECT_TRUE(std::isfinite(p));
}

}  // namespace
}  // namespace stats
