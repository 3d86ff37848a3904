// Cancellation contexts.
//
// A Context ends once, for good: when Cancel() is called on it or when its
// parent ends. Code that waits (channels, loops, timers) watches one or more
// contexts and gives up when any of them ends. Contexts are shared by
// std::shared_ptr; every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

using Duration = std::chrono::nanoseconds;

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  // A child of parent (or of nothing when parent is null) and the function
  // that ends it. The child also ends when the parent does.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // "context canceled" once ended, success before.
  Error Err() const;
  // Ends the context (idempotent) and runs its watchers.
  void Cancel();

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or timeout passes; true when it ended.
  bool WaitFor(Duration timeout) const;

  // Runs fn once when the context ends, on the thread that ends it, or at
  // once on this thread when it has already ended (then returns 0). fn must
  // not block for long and must not call back into this context's watcher
  // functions. Returns an id for RemoveWatcher.
  uint64_t AddWatcher(std::function<void()> fn);
  // After it returns, the watcher is not running and will not run.
  void RemoveWatcher(uint64_t id);

 private:
  Context() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool running_watchers_ = false;
  std::thread::id watcher_thread_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> watchers_;
  // Link to the parent, removed when this context ends first.
  std::weak_ptr<Context> parent_;
  uint64_t parent_watch_ = 0;
};

// Waits until any of ctxs has ended or timeout passes (no timeout when
// absent). Returns true when a context ended. Null entries are ignored.
bool WaitAny(std::initializer_list<const ContextPtr*> ctxs, const Duration* timeout);
bool WaitAny(const std::vector<ContextPtr>& ctxs, const Duration* timeout);

}  // namespace common
