#include "lxc/stats.h"

#include <algorithm>
#include <limits>

#include "common/channel.h"
#include "lxc/driver.h"
#include "lxc/handle.h"
#include "lxc/state.h"

namespace lxc {

namespace {

using common::Error;

// Longest single wait of the scheduler; a far-away due time is reached in
// steps.
constexpr common::Duration kMaxWait = std::chrono::hours(1);
// Streams due this close together are handed out at the same wake-up.
constexpr common::Duration kCoalesce = std::chrono::milliseconds(5);
// How long due streams may wait for a busy pool before a worker is added.
constexpr common::Duration kSpawnLag = std::chrono::milliseconds(50);
// Continuous sampling with a reader that has not taken the last sample
// retries after a growing pause within these bounds.
constexpr common::Duration kMinBackoff = std::chrono::milliseconds(1);
constexpr common::Duration kMaxBackoff = std::chrono::milliseconds(100);

bool isRunningCheck(const Container& container, Error* err) {
  if (container.Running()) return true;
  *err = common::Errorf("container is not running: %s", common::Quote(container.Name()).c_str());
  return false;
}

}  // namespace

std::optional<std::string> containerCgroupSource::read(const std::string& item) const {
  return container_.CgroupItemText(item);
}

std::vector<std::string> readCgroupItem(const Container& container, const std::string& key) {
  return readRequiredItem(containerCgroupSource(container), key);
}

common::Result<cpuTicks> cpuCounts(const Container& container) {
  Error err;
  if (!isRunningCheck(container, &err)) return err;
  cgroupCpuRead read =
      readCgroupCpu(container.CgroupItemVersion(), containerCgroupSource(container));
  if (read.err) return read.err;
  return read.cpu.ticks;
}

common::Result<int64_t> cpuTime(const Container& container) {
  Error err;
  if (!isRunningCheck(container, &err)) return err;
  cgroupCpuRead read =
      readCgroupCpu(container.CgroupItemVersion(), containerCgroupSource(container));
  if (read.err) return read.err;
  return read.cpu.totalNanos;
}

// ---------------------------------------------------------------------------
// One sample of a task

std::unique_ptr<cpuRateTrackers> taskHandle::newCpuTrackers() const {
  return std::make_unique<cpuRateTrackers>(now_, cpus_);
}

std::shared_ptr<structs::TaskResourceUsage> taskHandle::sample() {
  std::lock_guard<std::mutex> lock(statsLock_);
  return sample(ownTrackers_);
}

void taskHandle::useCgroupFiles(std::shared_ptr<const cgroupFileSource> source) {
  files_ = std::move(source);
}

std::shared_ptr<structs::TaskResourceUsage> taskHandle::sample(cpuRateTrackers& trackers) {
  const auto notRunning = [this] {
    logger_->Error("failed to get container cpu stats",
                   {"error", common::Errorf("container is not running: %s",
                                            common::Quote(container_->Name()).c_str())});
    return nullptr;
  };
  std::optional<containerCgroupSource> liblxc;
  const cgroupItemSource* source = files_.get();
  CgroupVersion version;
  if (files_) {
    if (!IsRunning() || files_->gone()) return notRunning();
    version = files_->version();
  } else {
    Error stopped;
    if (!isRunningCheck(*container_, &stopped)) {
      logger_->Error("failed to get container cpu stats", {"error", stopped});
      return nullptr;
    }
    version = container_->CgroupItemVersion();
    source = &liblxc.emplace(*container_);
  }
  const cgroupCpuRead read = readCgroupCpu(version, *source);
  // A removed cgroup reads as nothing, which the parsers would take as 0.
  if (files_ && files_->gone()) return notRunning();
  if (read.err) {
    logger_->Error(read.failure, {"error", read.err});
    return nullptr;
  }
  const int64_t timestamp = common::Time::Now().UnixNanos();
  return usageRecord(read, trackers, readCgroupMemory(version, *source, logger_), timestamp);
}

std::shared_ptr<structs::TaskResourceUsage> usageRecord(const cgroupCpuRead& read,
                                                        cpuRateTrackers& trackers,
                                                        structs::MemoryStats memory,
                                                        int64_t timestamp) {
  auto cpu = std::make_shared<structs::CpuStats>();
  cpu->SystemMode = trackers.system.Percent(static_cast<double>(read.cpu.ticks.system));
  cpu->UserMode = trackers.user.Percent(static_cast<double>(read.cpu.ticks.user));
  cpu->Percent = trackers.total.Percent(static_cast<double>(read.cpu.totalNanos));
  cpu->TotalTicks =
      static_cast<double>(read.cpu.ticks.user) + static_cast<double>(read.cpu.ticks.system);
  cpu->Measured = LXCMeasuredCpuStats();

  auto usage = std::make_shared<structs::ResourceUsage>();
  usage->CpuStats = std::move(cpu);
  usage->MemoryStats = std::make_shared<structs::MemoryStats>(std::move(memory));
  auto sample = std::make_shared<structs::TaskResourceUsage>();
  sample->ResourceUsage = std::move(usage);
  sample->Timestamp = timestamp;
  return sample;
}

// ---------------------------------------------------------------------------
// statsSampler

statsSampler::statsSampler(size_t maxWorkers) : maxWorkers_(std::max<size_t>(1, maxWorkers)) {}

statsSampler::~statsSampler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  scheduleCv_.notify_all();
  workCv_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  for (auto& t : workers_) t.join();
  std::map<uint64_t, streamPtr> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    streams.swap(streams_);
    timers_.clear();
    ready_.clear();
  }
  for (auto& [id, s] : streams) finish(s);
}

drivers::Stream<structs::TaskResourceUsage> statsSampler::Start(
    const std::shared_ptr<taskHandle>& handle, const common::ContextPtr& ctx,
    common::Duration interval) {
  auto s = std::make_shared<stream>();
  s->handle = handle;
  s->trackers = handle->newCpuTrackers();
  // One buffered slot: a sample is handed over without a worker waiting for
  // the reader.
  s->channel = common::MakeChannel<std::shared_ptr<const structs::TaskResourceUsage>>(1);
  s->ctx = ctx;
  s->interval = interval;
  // The watcher is added before the stream is visible; one that runs at
  // once (an ended context) only marks it ended.
  if (ctx) s->ctxWatch = ctx->AddWatcher([this, s] { endStream(s); });
  std::unique_lock<std::mutex> lock(mu_);
  if (stop_ || s->ended.load()) {
    lock.unlock();
    finish(s);
    return s->channel;
  }
  s->id = nextId_++;
  streams_[s->id] = s;
  addTimerLocked(s, clock::now());
  if (!scheduler_.joinable()) scheduler_ = std::thread([this] { schedule(); });
  return s->channel;
}

void statsSampler::spawnWorkerLocked() {
  if (workers_.size() >= maxWorkers_ || stop_) return;
  workers_.emplace_back([this] { work(); });
}

void statsSampler::addTimerLocked(const streamPtr& s, clock::time_point due) {
  s->due = due;
  const bool earliest = timers_.empty() || due < timers_.begin()->first;
  timers_.emplace(due, s->id);
  if (earliest) scheduleCv_.notify_one();
}

void statsSampler::endStream(const streamPtr& s) {
  s->ended.store(true);
  // A sample still waiting in the slot is dropped with the stream.
  s->channel->Recv(nullptr, {}, common::Duration::zero());
  s->channel->Close();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(s->id);
  if (it != streams_.end() && it->second == s) {
    timers_.erase({s->due, s->id});
    streams_.erase(it);
  }
}

void statsSampler::finish(const streamPtr& s) {
  if (s->ctx) s->ctx->RemoveWatcher(s->ctxWatch);
  s->channel->Close();
}

size_t statsSampler::streamCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

size_t statsSampler::workerCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size();
}

void statsSampler::schedule() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const clock::time_point now = clock::now();
    // Streams due within the coalescing window go together, so that many
    // streams cost few wake-ups.
    std::vector<streamPtr> here;
    while (!timers_.empty() && timers_.begin()->first <= now + kCoalesce) {
      auto it = streams_.find(timers_.begin()->second);
      timers_.erase(timers_.begin());
      if (it == streams_.end()) continue;
      if (it->second->filesOpen) {
        here.push_back(it->second);
        continue;
      }
      ready_.push_back(readyStream{it->second, now});
      workCv_.notify_one();
    }
    if (!here.empty()) {
      sampleHere(lock, here, now);
      continue;  // time has passed: look at the timers again
    }
    // A worker is added when there is none yet, or when due streams have
    // waited too long because every worker is busy.
    if (!ready_.empty() && idle_ == 0 &&
        (workers_.empty() || ready_.front().since + kSpawnLag <= now)) {
      spawnWorkerLocked();
    }
    clock::time_point wake = now + kMaxWait;
    if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first);
    if (!ready_.empty() && idle_ == 0 && workers_.size() < maxWorkers_) {
      wake = std::min(wake, std::max(now, ready_.front().since) + kSpawnLag);
    }
    scheduleCv_.wait_until(lock, wake);
  }
}

void statsSampler::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (ready_.empty()) {
      ++idle_;
      workCv_.wait(lock);
      --idle_;
      continue;
    }
    streamPtr s = std::move(ready_.front().s);
    ready_.pop_front();
    if (s->ended.load() || streams_.count(s->id) == 0) continue;
    // Streams left waiting with no idle worker: the scheduler decides
    // whether to add one.
    if (!ready_.empty() && idle_ == 0) scheduleCv_.notify_one();
    sampleLocked(lock, s);
  }
}

void statsSampler::sampleHere(std::unique_lock<std::mutex>& lock, std::vector<streamPtr>& batch,
                              clock::time_point since) {
  const clock::time_point budgetEnd = clock::now() + kSamplerInlineBudget;
  for (size_t i = 0; i < batch.size() && !stop_; ++i) {
    if (clock::now() >= budgetEnd) {
      for (; i < batch.size(); ++i) {
        ready_.push_back(readyStream{std::move(batch[i]), since});
        workCv_.notify_one();
      }
      return;
    }
    const streamPtr& s = batch[i];
    if (s->ended.load() || streams_.count(s->id) == 0) continue;
    sampleLocked(lock, s);
  }
}

void statsSampler::sampleLocked(std::unique_lock<std::mutex>& lock, const streamPtr& s) {
  lock.unlock();
  clock::time_point next;
  const bool alive = runOnce(*s, clock::now(), &next);
  lock.lock();
  // The first sample has opened every file that later ones read.
  if (alive && s->handle->readsCgroupFiles()) s->filesOpen = true;
  if (alive && !s->ended.load() && !stop_) {
    addTimerLocked(s, next);
    return;
  }
  streams_.erase(s->id);
  lock.unlock();
  finish(s);
  lock.lock();
}

bool statsSampler::runOnce(stream& s, clock::time_point started, clock::time_point* next) {
  if (s.ended.load()) return false;
  std::shared_ptr<structs::TaskResourceUsage> sample = s.handle->sample(*s.trackers);
  if (!sample) return false;
  // A zero timeout makes the send a try: it succeeds only into a free slot.
  // This worker holds no lock, so the stream's reader may take the sample
  // and start its write right here rather than on another thread.
  common::ChannelStatus status;
  {
    common::InlineReadyScope inlineReader;
    status = s.channel->Send(std::move(sample), {}, common::Duration::zero());
  }
  if (status == common::ChannelStatus::kClosed) return false;

  if (s.interval > common::Duration::zero()) {
    const auto step = std::chrono::duration_cast<clock::duration>(s.interval);
    *next =
        (step >= clock::time_point::max() - started) ? clock::time_point::max() : started + step;
  } else if (status == common::ChannelStatus::kOk) {
    s.backoff = common::Duration::zero();
    *next = clock::now();
  } else {
    s.backoff = std::clamp(s.backoff * 2, kMinBackoff, kMaxBackoff);
    *next = clock::now() + std::chrono::duration_cast<clock::duration>(s.backoff);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Driver operation

std::shared_ptr<statsSampler> newStatsSampler() { return std::make_shared<statsSampler>(); }

common::Result<drivers::Stream<structs::TaskResourceUsage>> Driver::TaskStats(
    const common::ContextPtr& ctx, const std::string& task_id, common::Duration interval) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  return sampler_->Start(handle, ctx, interval);
}

}  // namespace lxc
