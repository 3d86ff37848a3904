// fingerprintLoop: the fingerprints of every open Fingerprint stream, sent
// from one thread.
//
// Each stream gets its first fingerprint at once and the next ones a period
// after the previous one was due. A stream's channel holds one fingerprint:
// a reader that has not taken the last one finds the newest in its place,
// so a slow reader never holds up the other streams. A stream ends, and its
// channel is closed, when its caller's context or the driver's context
// ends. The thread starts with the first stream. All methods may be called
// from any thread; the destructor stops the thread and closes every open
// channel. build runs on the loop's thread and must outlive the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "plugins/drivers/driver.h"

namespace lxc {

class fingerprintLoop {
 public:
  using Build = std::function<std::shared_ptr<const drivers::Fingerprint>()>;

  explicit fingerprintLoop(Build build);
  ~fingerprintLoop();
  fingerprintLoop(const fingerprintLoop&) = delete;
  fingerprintLoop& operator=(const fingerprintLoop&) = delete;

  drivers::Stream<drivers::Fingerprint> Open(const common::ContextPtr& ctx,
                                             const common::ContextPtr& shutdown,
                                             common::Duration period);

  // Streams open now (tests).
  size_t open() const;

 private:
  using clock = std::chrono::steady_clock;
  struct stream {
    drivers::Stream<drivers::Fingerprint> channel;
    common::ContextPtr ctx, shutdown;
    uint64_t ctx_watch = 0, shutdown_watch = 0;
    common::Duration period;
    clock::time_point due;
    bool ended = false;  // guarded by mu_
  };

  void run();
  // Closes the channel and drops the context watchers; without mu_.
  static void finish(const std::shared_ptr<stream>& s);

  const Build build_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::list<std::shared_ptr<stream>> streams_;
  std::thread thread_;
};

}  // namespace lxc
