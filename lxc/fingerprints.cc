/*
 * Feeds freshly built fingerprints to any number of streams from one shared thread. Open adds a
 * stream and starts the thread if needed; run then serves the streams whose time has come and
 * closes those whose context has ended. The mutex guards the list and the streams' flags and
 * times, while building and the adding or removing of context watchers happen without it.
 */
#include "lxc/fingerprints.h"

#include <utility>
#include <vector>

namespace lxc {

fingerprintLoop::fingerprintLoop(Build build) : build_(std::move(build)) {}

// The list is emptied under the lock and the thread joined before finish is called. A stream that
// run had already taken out is finished by run, so none is finished twice.
fingerprintLoop::~fingerprintLoop() {
  std::list<std::shared_ptr<stream>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    left.swap(streams_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& s : left) finish(s);
}

drivers::Stream<drivers::Fingerprint> fingerprintLoop::Open(const common::ContextPtr& ctx,
                                                            const common::ContextPtr& shutdown,
                                                            common::Duration period) {
  auto s = std::make_shared<stream>();
  s->channel = common::MakeChannel<std::shared_ptr<const drivers::Fingerprint>>(1);
  s->ctx = ctx;
  s->shutdown = shutdown;
  s->period = period;
  // Due at once, so the first fingerprint does not wait for a whole period.
  s->due = clock::now();
  // Either context ending wakes the loop, which then closes the stream.
  std::weak_ptr<stream> weak = s;
  auto ended = [this, weak] {
    if (auto k = weak.lock()) {
      std::lock_guard<std::mutex> lock(mu_);
      k->ended = true;
    }
    cv_.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After the stop no thread would serve the stream, so the caller gets a channel that is
    // already closed.
    if (stop_) {
      s->channel->Close();
      return s->channel;
    }
    streams_.push_back(s);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // Outside the lock: a context that has already ended runs the watcher
  // at once.
  const uint64_t ctx_watch = ctx ? ctx->AddWatcher(ended) : 0;
  const uint64_t shutdown_watch = shutdown ? shutdown->AddWatcher(ended) : 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s->ctx_watch = ctx_watch;
    s->shutdown_watch = shutdown_watch;
  }
  // The loop may be asleep until some other stream's due time and has to work out its wake time
  // again.
  cv_.notify_all();
  return s->channel;
}

size_t fingerprintLoop::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

void fingerprintLoop::finish(const std::shared_ptr<stream>& s) {
  s->channel->Close();
  if (s->ctx) s->ctx->RemoveWatcher(s->ctx_watch);
  if (s->shutdown) s->shutdown->RemoveWatcher(s->shutdown_watch);
}

void fingerprintLoop::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    std::vector<std::shared_ptr<stream>> ended, due;
    const clock::time_point now = clock::now();
    clock::time_point wake = clock::time_point::max();
    for (auto it = streams_.begin(); it != streams_.end();) {
      const auto& s = *it;
      if (s->ended) {
        // Copied before the erase, which destroys the list element that s refers to.
        ended.push_back(s);
        it = streams_.erase(it);
        continue;
      }
      if (s->due <= now) {
        due.push_back(s);
        // Counted from now, not from the missed time: with a period of 5 s, a stream due at 10 but
        // served at 13 is next due at 18. A slow build thus causes no burst of catch-up sends.
        s->due = now + s->period;
      }
      wake = std::min(wake, s->due);
      ++it;
    }
    if (!ended.empty() || !due.empty()) {
      // Building may take long; without the lock, Open and the context watchers can go on
      // meanwhile.
      lock.unlock();
      for (const auto& s : ended) finish(s);
      if (!due.empty()) {
        // Built once per round and shared by all streams due in it.
        std::shared_ptr<const drivers::Fingerprint> fp = build_();
        for (const auto& s : due) {
          // The newest replaces one the reader has not taken yet.
          s->channel->TryRecv();
          s->channel->Send(fp, {}, common::Duration::zero());
        }
      }
      lock.lock();
      // Streams may have been added or ended while the lock was free, so the list is scanned again
      // before any wait; a notification sent in that time would otherwise be missed.
      continue;
    }
    // No stream is left to serve, so only a notification can bring work.
    if (wake == clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
}

}  // namespace lxc
