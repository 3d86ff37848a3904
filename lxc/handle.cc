#include "lxc/handle.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "lxc/exit_record.h"

namespace lxc {

common::Time nowToMillisecond() {
  common::Time t = common::Time::Now();
  constexpr int32_t kMilli = 1000000;
  int64_t millis = (static_cast<int64_t>(t.nanos) + kMilli / 2) / kMilli;
  if (millis >= 1000) {
    t.seconds += 1;
    millis -= 1000;
  }
  t.nanos = static_cast<int32_t>(millis * kMilli);
  return t;
}

// ---------------------------------------------------------------------------
// taskHandle

taskHandle::taskHandle(ContainerPtr container, int initPid,
                       std::shared_ptr<const drivers::TaskConfig> taskConfig,
                       common::Time startedAt, logging::LoggerPtr logger,
                       stats::CpuStats::NowFunc now, int cpus)
    : container_(std::move(container)),
      initPid_(initPid),
      logger_(logger ? std::move(logger) : logging::Discard()),
      now_(now ? std::move(now) : [] { return stats::CpuStats::Clock::now(); }),
      cpus_(cpus),
      ownTrackers_(now_, cpus_),
      taskConfig_(taskConfig ? std::move(taskConfig) : std::make_shared<drivers::TaskConfig>()),
      procState_(drivers::kTaskStateRunning),
      startedAt_(startedAt),
      // The zero result exists from the start, so that every status carries
      // one; the exit watch fills in the exit.
      exitResult_(std::make_shared<drivers::ExitResult>()) {}

std::shared_ptr<drivers::TaskStatus> taskHandle::TaskStatus() const {
  auto status = std::make_shared<drivers::TaskStatus>();
  status->ID = taskConfig_->ID;
  status->Name = taskConfig_->Name;
  status->StartedAt = startedAt_;
  status->ExitResult = exitResult_;
  status->DriverAttributes["pid"] = std::to_string(initPid_);
  std::shared_lock<std::shared_mutex> lock(stateLock_);
  status->State = procState_;
  status->CompletedAt = completedAt_;
  return status;
}

bool taskHandle::IsRunning() const {
  std::shared_lock<std::shared_mutex> lock(stateLock_);
  return procState_ == drivers::kTaskStateRunning;
}

std::shared_ptr<drivers::ExitResult> taskHandle::exitResult() const { return exitResult_; }

void taskHandle::markExited(const drivers::ExitResult& result) {
  std::unique_lock<std::shared_mutex> lock(stateLock_);
  if (procState_ == drivers::kTaskStateExited) return;
  // Each field is written only when it differs, so readers of an earlier
  // status never race with a write of the same value.
  if (exitResult_->ExitCode != result.ExitCode) exitResult_->ExitCode = result.ExitCode;
  if (exitResult_->Signal != result.Signal) exitResult_->Signal = result.Signal;
  if (exitResult_->OOMKilled != result.OOMKilled) exitResult_->OOMKilled = result.OOMKilled;
  completedAt_ = common::Time::Now();
  procState_ = drivers::kTaskStateExited;
}

common::Error taskHandle::shutdown(common::Duration timeout) {
  if (timeout < common::Duration::zero()) timeout = common::Duration::zero();
  const StopResult shutdown = container_->Shutdown(timeout);
  if (shutdown.outcome == StopOutcome::kWasNotRunning) return common::Error();
  // liblxc's shutdown with less than a second only sends the halt request
  // and reports success, and an init may ignore the request (busybox does):
  // a container that still runs now is stopped outright.
  if (shutdown.stopped() && !container_->Running()) return common::Error();
  const StopResult stop = container_->Stop();
  if (stop.notRunning()) return common::Error();
  return stop.error;
}

// ---------------------------------------------------------------------------
// exitWatch

bool exitWatch::ProcessExists(int pid) {
  // kill(0, ...) and kill(-n, ...) address process groups or every process:
  // such a PID never names the container's init.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

exitWatch::exitWatch(Probe probe, const DriverPeriods& periods)
    : probe_(probe ? std::move(probe) : Probe(ProcessExists)),
      period_(periods.exitWatch),
      recordWait_(periods.exitRecordWait),
      recordPoll_(periods.exitRecordPoll) {}

exitWatch::~exitWatch() {
  std::list<waiterPtr> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& w : waiters) {
    removeWatchers(*w);
    w->channel->Close();
  }
}

void exitWatch::startThreadLocked() {
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { loop(); });
}

std::optional<drivers::ExitResult> exitWatch::exitResultOf(const taskHandle& handle, bool lastTry) {
  const std::string& dir = handle.container()->Directory();
  const std::string& id = handle.taskConfig()->ID;
  if (dir.empty()) {
    handle.logger()->Warn("task exit status unknown", {"task_id", id});
    return drivers::ExitResult();
  }
  common::Result<std::optional<ExitRecord>> record = readExitRecord(dir);
  if (!record.ok()) {
    handle.logger()->Warn("task exit status unknown", {"task_id", id, "error", record.error()});
    return drivers::ExitResult();
  }
  if (record->has_value()) return exitResultFromRecord(**record);
  // The monitor writes the record once liblxc has cleaned up after init.
  if (!lastTry) {
    std::optional<int> monitor = readMonitorPid(dir);
    if (monitor && ProcessExists(*monitor)) return std::nullopt;
  }
  // Stopped by someone else, or started before the plugin kept records.
  handle.logger()->Warn("task exit status unknown", {"task_id", id});
  return drivers::ExitResult();
}

bool exitWatch::finish(const TaskHandlePtr& handle) {
  std::optional<drivers::ExitResult> result = exitResultOf(*handle, false);
  if (result) {
    handle->markExited(*result);
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) nextRecordCheck_ = now + recordPoll_;
  pending_.push_back(pending{handle, now + recordWait_});
  startThreadLocked();
  cv_.notify_all();
  return false;
}

void exitWatch::offerAllLocked(const TaskHandlePtr& handle) {
  for (const auto& w : waiters_) {
    if (w->handle == handle && !w->ended.load()) offer(*w);
  }
}

void exitWatch::checkPendingLocked(std::unique_lock<std::mutex>& lock) {
  const auto now = std::chrono::steady_clock::now();
  nextRecordCheck_ = now + recordPoll_;
  std::vector<pending> checking = pending_;
  lock.unlock();
  std::vector<TaskHandlePtr> done;
  for (const pending& entry : checking) {
    std::optional<drivers::ExitResult> result = exitResultOf(*entry.handle, now >= entry.deadline);
    if (result) {
      entry.handle->markExited(*result);
      done.push_back(entry.handle);
    }
  }
  lock.lock();
  if (done.empty()) return;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const pending& entry) {
                                  return std::find(done.begin(), done.end(), entry.handle) !=
                                         done.end();
                                }),
                 pending_.end());
  for (const auto& handle : done) offerAllLocked(handle);
}

void exitWatch::Watch(const TaskHandlePtr& handle) {
  // The PID is read here, on the caller's thread, so that the shared thread
  // never waits for a container's lock.
  const int pid = handle->container()->InitPid();
  if (pid <= 0 || !probe_(pid)) {
    if (!finish(handle)) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Its waiters (a recovered task may already have some) get the result
    // at once, and the thread, which may sleep with nothing to deliver,
    // must wake to deliver it again every period.
    offerAllLocked(handle);
    cv_.notify_all();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return;
  watched_.push_back(watched{handle, pid});
  startThreadLocked();
  cv_.notify_all();
}

drivers::Stream<drivers::ExitResult> exitWatch::Wait(const TaskHandlePtr& handle,
                                                     const common::ContextPtr& ctx,
                                                     const common::ContextPtr& driverCtx) {
  // One buffered slot lets the watch hand over a result without waiting for
  // the reader; a full slot means the reader has not taken the last one.
  auto channel = common::MakeChannel<std::shared_ptr<const drivers::ExitResult>>(1);
  auto w = std::make_shared<waiter>();
  w->handle = handle;
  w->channel = channel;
  w->ctx = ctx;
  w->driverCtx = driverCtx;
  // Watchers are added before the wait is visible to the thread; one that
  // runs at once (an ended context) only closes the channel.
  if (ctx) w->ctxWatch = ctx->AddWatcher([this, w] { endWaiter(w); });
  if (driverCtx) w->driverCtxWatch = driverCtx->AddWatcher([this, w] { endWaiter(w); });
  if (w->ended.load()) {
    removeWatchers(*w);
    return channel;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stop_ && !w->ended.load()) {
      if (!handle->IsRunning()) offer(*w);
      waiters_.push_back(w);
      startThreadLocked();
      cv_.notify_all();
      return channel;
    }
  }
  removeWatchers(*w);
  channel->Close();
  return channel;
}

bool exitWatch::offer(const waiter& w) {
  std::shared_ptr<const drivers::ExitResult> result = w.handle->exitResult();
  // A zero timeout makes the send a try: it succeeds only into a free slot.
  return w.channel->Send(std::move(result), {}, common::Duration::zero()) !=
         common::ChannelStatus::kClosed;
}

void exitWatch::endWaiter(const waiterPtr& w) {
  w->ended.store(true);
  w->channel->Close();
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

void exitWatch::removeWatchers(const waiter& w) {
  if (w.ctx) w.ctx->RemoveWatcher(w.ctxWatch);
  if (w.driverCtx) w.driverCtx->RemoveWatcher(w.driverCtxWatch);
}

size_t exitWatch::watchedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watched_.size();
}

size_t exitWatch::waiterCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

void exitWatch::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto nextTick = std::chrono::steady_clock::now() + period_;
  while (!stop_) {
    // Ended waits are dropped at once; their watchers are removed without
    // the lock, since a watcher that is running takes it.
    std::vector<waiterPtr> ended;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->ended.load()) {
        ended.push_back(*it);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) {
      lock.unlock();
      for (const auto& w : ended) removeWatchers(*w);
      ended.clear();
      lock.lock();
      continue;
    }

    // With nothing to probe and no exited task to deliver again, sleep until
    // work arrives.
    const bool needTicks = !watched_.empty() || !pending_.empty() ||
                           std::any_of(waiters_.begin(), waiters_.end(),
                                       [](const waiterPtr& w) { return !w->handle->IsRunning(); });
    if (!needTicks) {
      cv_.wait(lock);
      nextTick = std::chrono::steady_clock::now() + period_;
      continue;
    }
    // Awaited exit records are looked for between the ticks.
    if (!pending_.empty() && std::chrono::steady_clock::now() >= nextRecordCheck_) {
      checkPendingLocked(lock);
      continue;
    }
    const auto wakeAt = pending_.empty() ? nextTick : std::min(nextTick, nextRecordCheck_);
    if (std::chrono::steady_clock::now() < wakeAt) {
      cv_.wait_until(lock, wakeAt);
      continue;
    }
    if (std::chrono::steady_clock::now() < nextTick) continue;
    nextTick += period_;
    if (nextTick < std::chrono::steady_clock::now()) {
      nextTick = std::chrono::steady_clock::now() + period_;
    }

    // Probe outside the lock: Watch and Wait calls need not wait for it.
    std::vector<watched> probing = watched_;
    lock.unlock();
    std::vector<TaskHandlePtr> gone;
    std::vector<TaskHandlePtr> awaited;
    for (const auto& entry : probing) {
      if (!probe_(entry.pid)) {
        gone.push_back(entry.handle);
        std::optional<drivers::ExitResult> result = exitResultOf(*entry.handle, false);
        if (result) {
          entry.handle->markExited(*result);
        } else {
          awaited.push_back(entry.handle);
        }
      }
    }
    lock.lock();
    if (!awaited.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (pending_.empty()) nextRecordCheck_ = now + recordPoll_;
      for (const auto& handle : awaited) pending_.push_back(pending{handle, now + recordWait_});
    }
    if (!gone.empty()) {
      watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                    [&](const watched& entry) {
                                      return std::find(gone.begin(), gone.end(), entry.handle) !=
                                             gone.end();
                                    }),
                     watched_.end());
    }
    // Every wait of an exited task is offered the result: the first time
    // right after the exit was seen, then once per tick while the reader
    // keeps taking them.
    for (const auto& w : waiters_) {
      if (w->ended.load() || w->handle->IsRunning()) continue;
      if (!offer(*w)) w->ended.store(true);
    }
  }
}

std::shared_ptr<exitWatch> newExitWatch(const DriverPeriods& periods) {
  return std::make_shared<exitWatch>(exitWatch::ProcessExists, periods);
}

}  // namespace lxc
