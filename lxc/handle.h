// The driver's in-memory task (taskHandle) and the exit watch that notices
// when a task's container init process has gone (exitWatch).
//
// A taskHandle is shared by std::shared_ptr between the task store, the
// exit watch and the statistics streams of its task; every method may be
// called from any thread. stateLock guards the task's state, completion
// time and the contents of its exit result; it is held only for short reads
// and writes, never across a liblxc call. The exit result object is shared
// (not copied) with every TaskStatus and wait channel and is written only
// before the state turns "exited".
//
// One exitWatch serves all tasks of a driver with a single background
// thread: it probes every watched init process once a period (2 seconds
// on a node; DriverPeriods) and, when one has gone, reads how it ended from
// the record its container's monitor left (exit_record.h), marks its task
// exited and hands the exit result to the task's waiters. A record that is
// not there yet while the monitor still runs is looked for again, briefly,
// without holding up other tasks. Waiting needs no thread of its own. All
// methods may be called from any thread; the destructor stops the thread
// and closes every open wait channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/stats/cpu.h"
#include "client/structs/structs.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "logging/logger.h"
#include "lxc/cgroup_files.h"
#include "lxc/container.h"
#include "lxc/periods.h"
#include "plugins/drivers/driver.h"

namespace lxc {

// How long DestroyTask of a running task waits for its clean shutdown.
inline constexpr common::Duration kDestroyShutdownTimeout = std::chrono::seconds(60);

// The current wall-clock time (local zone) rounded to the nearest
// millisecond, as start times are stored.
common::Time nowToMillisecond();

// The CPU percentage trackers of one statistics stream. Each stream rates
// the counters it read itself, so that two streams on one task never rate
// each other's samples. No lock: one stream is sampled by one worker at a
// time.
struct cpuRateTrackers {
  // On the monotonic clock and the node's CPU count.
  cpuRateTrackers() = default;
  cpuRateTrackers(const stats::CpuStats::NowFunc& now, int cpus)
      : total(now, cpus), user(now, cpus), system(now, cpus) {}
  stats::CpuStats total;
  stats::CpuStats user;
  stats::CpuStats system;
};

class taskHandle {
 public:
  // The trackers read the monotonic clock through now (tests pass their
  // own clock); cpus is the node's CPU count.
  taskHandle(ContainerPtr container, int initPid,
             std::shared_ptr<const drivers::TaskConfig> taskConfig, common::Time startedAt,
             logging::LoggerPtr logger, stats::CpuStats::NowFunc now = nullptr,
             int cpus = stats::NodeCpuCount());
  taskHandle(const taskHandle&) = delete;
  taskHandle& operator=(const taskHandle&) = delete;

  // A new status record: ID and Name of the task, its state and times, the
  // shared exit result and the attribute "pid" (the init PID in decimal).
  std::shared_ptr<drivers::TaskStatus> TaskStatus() const;
  // Whether the state is still "running".
  bool IsRunning() const;
  // The exit result object (never null).
  std::shared_ptr<drivers::ExitResult> exitResult() const;

  // Stops the container: a clean shutdown waiting up to timeout (negative
  // counts as 0, fractions of a second are cut off), then a forced stop when
  // the shutdown failed or the container still runs after it. A container
  // that does not run, before the call or by the time liblxc gave up on it,
  // counts as success.
  common::Error shutdown(common::Duration timeout);

  // One statistics sample (CPU and memory of the container's cgroup), or
  // null when the CPU accounting cannot be read (the failure is logged):
  // the stream of this sample ends then. The percentages are rated by
  // trackers, which the caller owns and does not share while this runs.
  std::shared_ptr<structs::TaskResourceUsage> sample(cpuRateTrackers& trackers);
  // The same with the handle's own trackers; the counters are read and
  // rated under one hold of a lock, so concurrent callers stay consistent.
  std::shared_ptr<structs::TaskResourceUsage> sample();
  // Fresh trackers on the handle's clock and CPU count, for one stream.
  std::unique_ptr<cpuRateTrackers> newCpuTrackers() const;

  // Samples read the cgroup files of source from now on instead of asking
  // liblxc, and take liveness from the task's state (the exit watch) and
  // from the files, so that a sample never waits on the container's lock.
  // Call before the handle is shared.
  void useCgroupFiles(std::shared_ptr<const cgroupFileSource> source);
  // Whether samples read cgroup files (useCgroupFiles) rather than ask liblxc.
  bool readsCgroupFiles() const { return files_ != nullptr; }

  // Marks the task exited now with the given exit code, signal and OOM
  // flag; later calls do nothing. Called by the exit watch.
  void markExited(const drivers::ExitResult& result = drivers::ExitResult());

  const ContainerPtr& container() const { return container_; }
  int initPid() const { return initPid_; }
  const logging::LoggerPtr& logger() const { return logger_; }
  const std::shared_ptr<const drivers::TaskConfig>& taskConfig() const { return taskConfig_; }

 private:
  const ContainerPtr container_;
  const int initPid_;
  std::shared_ptr<const cgroupFileSource> files_;  // set before sharing; may be null
  const logging::LoggerPtr logger_;

  const stats::CpuStats::NowFunc now_;
  const int cpus_;
  // The trackers of sample() without trackers of its own, guarded by
  // statsLock_ together with the reads they rate.
  std::mutex statsLock_;
  cpuRateTrackers ownTrackers_;

  mutable std::shared_mutex stateLock_;
  const std::shared_ptr<const drivers::TaskConfig> taskConfig_;
  drivers::TaskState procState_;  // guarded by stateLock_
  const common::Time startedAt_;
  common::Time completedAt_;  // guarded by stateLock_
  const std::shared_ptr<drivers::ExitResult> exitResult_;
};

using TaskHandlePtr = std::shared_ptr<taskHandle>;

class exitWatch {
 public:
  // Whether the process pid still exists. Never called with a pid <= 0.
  using Probe = std::function<bool(int pid)>;

  // A signal-0 probe: false once the process is gone or cannot be signalled.
  static bool ProcessExists(int pid);

  // Probes and deliveries every periods.exitWatch; an awaited exit record is
  // looked for every periods.exitRecordPoll for up to periods.exitRecordWait.
  explicit exitWatch(Probe probe = ProcessExists, const DriverPeriods& periods = DriverPeriods());
  ~exitWatch();
  exitWatch(const exitWatch&) = delete;
  exitWatch& operator=(const exitWatch&) = delete;

  // Starts watching the task: reads its container's init PID now and probes
  // it at once. A PID <= 0 or a failed probe marks the task exited at once;
  // otherwise it is probed every period until it has gone. The watch does
  // not end with the driver context.
  void Watch(const TaskHandlePtr& handle);

  // A new channel on which the task's exit result is delivered once the task
  // has exited, and again every period for as long as the reader takes it.
  // The channel is closed when ctx or driverCtx ends.
  drivers::Stream<drivers::ExitResult> Wait(const TaskHandlePtr& handle,
                                            const common::ContextPtr& ctx,
                                            const common::ContextPtr& driverCtx);

  // How the task's init ended, from its container's exit record: nullopt
  // while the record is missing but the monitor still runs and lastTry is
  // false. A missing or damaged record gives exit code and signal 0, logged
  // as unknown.
  static std::optional<drivers::ExitResult> exitResultOf(const taskHandle& handle, bool lastTry);

  // Tests: the number of tasks still probed and of open waits.
  size_t watchedCount() const;
  size_t waiterCount() const;

 private:
  struct watched {
    TaskHandlePtr handle;
    int pid;
  };
  // A task whose init has gone and whose exit record is awaited.
  struct pending {
    TaskHandlePtr handle;
    std::chrono::steady_clock::time_point deadline;
  };
  struct waiter {
    TaskHandlePtr handle;
    drivers::Stream<drivers::ExitResult> channel;
    common::ContextPtr ctx;
    common::ContextPtr driverCtx;
    uint64_t ctxWatch = 0;
    uint64_t driverCtxWatch = 0;
    std::atomic<bool> ended{false};
  };
  using waiterPtr = std::shared_ptr<waiter>;

  void startThreadLocked();
  void loop();
  // Marks the task exited when its exit is known, else queues it (mu_ not
  // held); true when marked.
  bool finish(const TaskHandlePtr& handle);
  // Offers the result to every wait of handle (mu_ held).
  void offerAllLocked(const TaskHandlePtr& handle);
  // Looks again for the records of pending tasks (mu_ held on entry and
  // exit, released in between).
  void checkPendingLocked(std::unique_lock<std::mutex>& lock);
  // Offers the exit result without blocking; false when the channel is
  // closed.
  static bool offer(const waiter& w);
  // Context watcher: closes the channel and lets the thread drop the wait.
  void endWaiter(const waiterPtr& w);
  static void removeWatchers(const waiter& w);

  const Probe probe_;
  const common::Duration period_;
  const common::Duration recordWait_;
  const common::Duration recordPoll_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<watched> watched_;
  std::vector<pending> pending_;
  std::chrono::steady_clock::time_point nextRecordCheck_;
  std::list<waiterPtr> waiters_;
  std::thread thread_;  // started with the first task or wait
};

}  // namespace lxc
