// Task resource statistics: a container's CPU and memory accounting read
// through the cgroup component (cgroup.h), and the sampler that streams
// samples to the host.
//
// One statsSampler serves all statistics streams of a driver, so that a
// stream costs no thread of its own. One scheduler thread waits for the
// next due sample. A stream that reads its task's cgroup files, and has
// opened them with its first sample, is sampled on the scheduler thread
// itself: a pread of an open cgroup file waits for no lock of the driver
// or of liblxc, and a thread hand-off costs more than the reads. Every
// other sample (a stream's first, or one that asks liblxc, which may wait
// for a container's lock for long) goes to a small pool of workers, added
// on demand (at most kMaxSamplerWorkers); so do the due samples left once
// the scheduler has spent kSamplerInlineBudget on one round. Each sample is
// handed over holding no lock, inside a common::InlineReadyScope, so the
// stream's reader may take it and start sending it on the sampling thread.
// A stream ends, and its channel is closed, when its context ends or when
// the container's CPU accounting cannot be read (the container stopped).
// All methods may be called from any thread; the destructor stops the
// workers and closes every open channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/structs/structs.h"
#include "common/context.h"
#include "common/error.h"
#include "lxc/cgroup.h"
#include "lxc/container.h"
#include "plugins/drivers/driver.h"

namespace lxc {

class taskHandle;
struct cpuRateTrackers;

// The record of one sample: the CPU figures of read with their rates from
// trackers, the memory figures as read, and the time of the sample.
std::shared_ptr<structs::TaskResourceUsage> usageRecord(const cgroupCpuRead& read,
                                                        cpuRateTrackers& trackers,
                                                        structs::MemoryStats memory,
                                                        int64_t timestamp);

// The item texts of one container's cgroup, through liblxc. May be called
// from any thread (the container reference serialises its calls). The
// container must outlive the source.
class containerCgroupSource : public cgroupItemSource {
 public:
  explicit containerCgroupSource(const Container& container) : container_(container) {}
  std::optional<std::string> read(const std::string& item) const override;

 private:
  const Container& container_;
};

// The item's lines, read again (kCgroupReadAttempts in all) while liblxc
// answers nothing, which happens transiently.
std::vector<std::string> readCgroupItem(const Container& container, const std::string& key);

// Must be running ("container is not running: %q"); the tick counts of the
// container's CPU time (cgroup.h's readCgroupCpu).
common::Result<cpuTicks> cpuCounts(const Container& container);
// Must be running; the container's total CPU time in nanoseconds.
common::Result<int64_t> cpuTime(const Container& container);

inline constexpr size_t kMaxSamplerWorkers = 16;
inline constexpr std::chrono::milliseconds kSamplerInlineBudget{20};

class statsSampler {
 public:
  explicit statsSampler(size_t maxWorkers = kMaxSamplerWorkers);
  ~statsSampler();
  statsSampler(const statsSampler&) = delete;
  statsSampler& operator=(const statsSampler&) = delete;

  // A new channel that gets the task's first sample at once and then one
  // every interval (from the start of one sample to the start of the next;
  // a huge interval saturates). An interval of 0 or less samples as fast as
  // the reader takes them. When the reader has not taken the previous
  // sample by the time the next is made, the newer one is dropped, so
  // samples never queue up.
  drivers::Stream<structs::TaskResourceUsage> Start(const std::shared_ptr<taskHandle>& handle,
                                                    const common::ContextPtr& ctx,
                                                    common::Duration interval);

  // Tests: open streams and worker threads.
  size_t streamCount() const;
  size_t workerCount() const;

 private:
  using clock = std::chrono::steady_clock;
  struct stream {
    uint64_t id = 0;
    std::shared_ptr<taskHandle> handle;
    // This stream's own CPU percentage trackers, used only by the worker
    // that samples it.
    std::unique_ptr<cpuRateTrackers> trackers;
    drivers::Stream<structs::TaskResourceUsage> channel;
    common::ContextPtr ctx;
    uint64_t ctxWatch = 0;
    common::Duration interval{};
    clock::time_point due;       // guarded by mu_
    common::Duration backoff{};  // continuous sampling with a slow reader
    // Set after the first sample, whose reads open the task's cgroup files;
    // guarded by mu_.
    bool filesOpen = false;
    std::atomic<bool> ended{false};
  };
  using streamPtr = std::shared_ptr<stream>;
  struct readyStream {
    streamPtr s;
    clock::time_point since;  // when it became due
  };

  // The scheduler never blocks on a container: it hands due streams to the
  // workers and adds a worker when due streams wait while every worker is
  // busy (a liblxc call may wait for a container's lock for long).
  void schedule();
  // Samples the due streams of batch on the scheduler's thread, for up to
  // kSamplerInlineBudget; the rest go to the workers. With mu_ held (let go
  // around each sample).
  void sampleHere(std::unique_lock<std::mutex>& lock, std::vector<streamPtr>& batch,
                  clock::time_point since);
  void work();
  // Takes one sample of s without mu_ (let go around it) and schedules the
  // next, or removes the stream when it has ended. With mu_ held.
  void sampleLocked(std::unique_lock<std::mutex>& lock, const streamPtr& s);
  // Takes one sample of s and offers it, and gives the time of the next;
  // false when the stream has ended.
  bool runOnce(stream& s, clock::time_point started, clock::time_point* next);
  void addTimerLocked(const streamPtr& s, clock::time_point due);
  void endStream(const streamPtr& s);  // context watcher
  void finish(const streamPtr& s);     // without mu_: closes and unhooks
  void spawnWorkerLocked();

  const size_t maxWorkers_;
  mutable std::mutex mu_;
  std::condition_variable scheduleCv_;
  std::condition_variable workCv_;
  bool stop_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, streamPtr> streams_;                    // every open stream
  std::set<std::pair<clock::time_point, uint64_t>> timers_;  // streams waiting for their turn
  std::deque<readyStream> ready_;                            // due, waiting for a worker
  size_t idle_ = 0;                                          // workers waiting for work
  std::thread scheduler_;                                    // started with the first stream
  std::vector<std::thread> workers_;
};

}  // namespace lxc
