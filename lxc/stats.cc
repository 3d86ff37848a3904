#include "lxc/stats.h"

#include <algorithm>
#include <limits>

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

std::vector<std::string> splitEverySpace(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = line.find(' ', start);
    if (pos == std::string::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, pos - start));
    start = pos + 1;
  }
}

Error syntaxError(const char* fn, const std::string& text) {
  return common::Errorf("strconv.%s: parsing %s: invalid syntax", fn, common::Quote(text).c_str());
}

Error rangeError(const char* fn, const std::string& text) {
  return common::Errorf("strconv.%s: parsing %s: value out of range", fn,
                        common::Quote(text).c_str());
}

// Digits only, accumulated with an overflow check; *overflow is set when the
// number does not fit in limit.
bool parseDigits(const std::string& text, size_t from, uint64_t limit, uint64_t* out,
                 bool* overflow) {
  if (from >= text.size()) return false;
  uint64_t value = 0;
  *overflow = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (*overflow || value > (limit - digit) / 10) {
      *overflow = true;
      continue;  // keep checking the syntax of the rest
    }
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

void readMaxLines(const Container& container, const std::string& key, const char* failure,
                  const logging::LoggerPtr& logger, uint64_t* field) {
  for (const std::string& line : readCgroupItem(container, key)) {
    common::Result<uint64_t> value = parseUint64(line);
    if (!value.ok()) {
      logger->Error(failure, {"error", value.error()});
      continue;
    }
    *field = *value;
  }
}

bool isRunningCheck(const Container& container, Error* err) {
  if (container.Running()) return true;
  *err = common::Errorf("container is not running: %s", common::Quote(container.Name()).c_str());
  return false;
}

}  // namespace

const std::vector<std::string>& LXCMeasuredCpuStats() {
  static const std::vector<std::string> kList = {
      structs::kMeasuredSystemMode, structs::kMeasuredUserMode, structs::kMeasuredPercent};
  return kList;
}

const std::vector<std::string>& LXCMeasuredMemStats() {
  static const std::vector<std::string> kList = {
      structs::kMeasuredRSS,      structs::kMeasuredCache,       structs::kMeasuredSwap,
      structs::kMeasuredMaxUsage, structs::kMeasuredKernelUsage, structs::kMeasuredKernelMaxUsage};
  return kList;
}

common::Result<int64_t> parseInt64(const std::string& text) {
  size_t from = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    from = 1;
  }
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  if (!parseDigits(text, from, limit, &magnitude, &overflow)) return syntaxError("ParseInt", text);
  if (overflow) return rangeError("ParseInt", text);
  if (!negative) return static_cast<int64_t>(magnitude);
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

common::Result<uint64_t> parseUint64(const std::string& text) {
  uint64_t value = 0;
  bool overflow = false;
  if (!parseDigits(text, 0, std::numeric_limits<uint64_t>::max(), &value, &overflow)) {
    return syntaxError("ParseUint", text);
  }
  if (overflow) return rangeError("ParseUint", text);
  return value;
}

keyValue keysToVal(const std::string& line) {
  keyValue kv;
  std::vector<std::string> parts = splitEverySpace(line);
  if (parts.size() != 2) {
    kv.err = Error::Msg("line isn't a k/v pair");
    return kv;
  }
  kv.key = parts[0];
  common::Result<uint64_t> value = parseUint64(parts[1]);
  if (!value.ok()) {
    kv.err = value.error();
    return kv;
  }
  kv.value = *value;
  return kv;
}

common::Result<cpuTicks> parseCpuacctStat(const std::vector<std::string>& lines) {
  cpuTicks ticks;
  if (lines.empty() || lines[0].empty()) return ticks;
  static const std::string kUser = "user ";
  static const std::string kSystem = "system ";
  if (lines[0].compare(0, kUser.size(), kUser) != 0) {
    return common::Errorf("unexpected cpuacct.stat line %s", common::Quote(lines[0]).c_str());
  }
  if (lines.size() < 2) return Error::Msg("cpuacct.stat has no system line");
  if (lines[1].compare(0, kSystem.size(), kSystem) != 0) {
    return common::Errorf("unexpected cpuacct.stat line %s", common::Quote(lines[1]).c_str());
  }
  common::Result<int64_t> user = parseInt64(lines[0].substr(kUser.size()));
  if (!user.ok()) return user.error();
  common::Result<int64_t> system = parseInt64(lines[1].substr(kSystem.size()));
  if (!system.ok()) return system.error();
  ticks.user = *user;
  ticks.system = *system;
  return ticks;
}

std::vector<std::string> readCgroupItem(const Container& container, const std::string& key) {
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < kCgroupReadAttempts; ++attempt) {
    lines = container.ReadCgroupItem(key);
    const bool nothing = lines.empty() || (lines.size() == 1 && lines[0].empty());
    if (!nothing) break;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

common::Result<cpuTicks> cpuCounts(const Container& container) {
  Error err;
  if (!isRunningCheck(container, &err)) return err;
  return parseCpuacctStat(readCgroupItem(container, kCgroupCpuacctStat));
}

common::Result<int64_t> cpuTime(const Container& container) {
  Error err;
  if (!isRunningCheck(container, &err)) return err;
  std::vector<std::string> lines = readCgroupItem(container, kCgroupCpuacctUsage);
  if (lines[0].empty()) return int64_t{0};
  return parseInt64(lines[0]);
}

// ---------------------------------------------------------------------------
// One sample of a task

std::shared_ptr<structs::TaskResourceUsage> taskHandle::sample() {
  common::Result<cpuTicks> ticks = cpuCounts(*container_);
  if (!ticks.ok()) {
    logger_->Error("failed to get container cpu stats", {"error", ticks.error()});
    return nullptr;
  }
  common::Result<int64_t> total = cpuTime(*container_);
  if (!total.ok()) {
    logger_->Error("failed to get container cpu time", {"error", total.error()});
    return nullptr;
  }
  const int64_t timestamp = common::Time::Now().UnixNanos();

  auto cpu = std::make_shared<structs::CpuStats>();
  {
    std::lock_guard<std::mutex> lock(statsLock_);
    cpu->SystemMode = systemCpuStats_.Percent(static_cast<double>(ticks->system));
    cpu->UserMode = userCpuStats_.Percent(static_cast<double>(ticks->user));
    cpu->Percent = totalCpuStats_.Percent(static_cast<double>(*total));
  }
  cpu->TotalTicks = static_cast<double>(ticks->user) + static_cast<double>(ticks->system);
  cpu->Measured = LXCMeasuredCpuStats();

  auto memory = std::make_shared<structs::MemoryStats>();
  uint64_t rss = 0, cache = 0, swap = 0;
  for (const std::string& line : readCgroupItem(*container_, kCgroupMemoryStat)) {
    keyValue kv = keysToVal(line);
    if (kv.err) {
      logger_->Error("failed to get stat", {"line", line, "error", kv.err});
      continue;
    }
    if (kv.key == "rss") {
      rss = kv.value;
    } else if (kv.key == "cache") {
      cache = kv.value;
    } else if (kv.key == "swap") {
      swap = kv.value;
    }
  }
  memory->RSS = rss;
  memory->Cache = cache;
  memory->Swap = swap;
  readMaxLines(*container_, kCgroupMemoryMaxUsage, "failed to get max memory usage", logger_,
               &memory->MaxUsage);
  readMaxLines(*container_, kCgroupKmemUsage, "failed to get kernel memory usage", logger_,
               &memory->KernelUsage);
  readMaxLines(*container_, kCgroupKmemMaxUsage, "failed tog get max kernel memory usage", logger_,
               &memory->KernelMaxUsage);
  memory->Measured = LXCMeasuredMemStats();

  auto usage = std::make_shared<structs::ResourceUsage>();
  usage->CpuStats = std::move(cpu);
  usage->MemoryStats = std::move(memory);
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
    while (!timers_.empty() && timers_.begin()->first <= now + kCoalesce) {
      auto it = streams_.find(timers_.begin()->second);
      timers_.erase(timers_.begin());
      if (it == streams_.end()) continue;
      ready_.push_back(readyStream{it->second, now});
      workCv_.notify_one();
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
    lock.unlock();

    clock::time_point next;
    const bool alive = runOnce(*s, clock::now(), &next);

    lock.lock();
    if (alive && !s->ended.load() && !stop_) {
      addTimerLocked(s, next);
      continue;
    }
    streams_.erase(s->id);
    lock.unlock();
    finish(s);
    lock.lock();
  }
}

bool statsSampler::runOnce(stream& s, clock::time_point started, clock::time_point* next) {
  if (s.ended.load()) return false;
  std::shared_ptr<structs::TaskResourceUsage> sample = s.handle->sample();
  if (!sample) return false;
  // A zero timeout makes the send a try: it succeeds only into a free slot.
  const common::ChannelStatus status =
      s.channel->Send(std::move(sample), {}, common::Duration::zero());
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
