// callWatcher: ends the contexts of gRPC calls whose host has gone away.
//
// The synchronous gRPC server reports a call's cancellation only through
// ServerContext::IsCancelled(), with no callback. One watcher thread serves
// every call of a server: it polls each registered call's predicate every
// poll interval and cancels that call's context once the predicate answers
// true. A callScope registers a call for its lifetime; its destructor
// unregisters it (the predicate is never called afterwards) and ends the
// context, so a driver producer stops when the handler returns for any
// reason. The thread idles when no call is registered.
//
// All methods may be called from any thread. The watcher must outlive every
// callScope made from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/context.h"

namespace grpc {
class ServerContextBase;
}

namespace drivers {

class callWatcher {
 public:
  explicit callWatcher(std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100));
  ~callWatcher();
  callWatcher(const callWatcher&) = delete;
  callWatcher& operator=(const callWatcher&) = delete;

  // Number of calls registered now (tests).
  size_t registered() const;

 private:
  friend class callScope;
  struct entry {
    std::function<bool()> cancelled;
    common::CancelFunc cancel;
  };

  uint64_t Register(std::function<bool()> cancelled, common::CancelFunc cancel);
  void Unregister(uint64_t id);
  void Run();

  const std::chrono::milliseconds poll_interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, entry> calls_;
  std::thread thread_;
};

// One watched call: a context that ends when the call is cancelled or when
// the scope ends, whichever comes first.
class callScope {
 public:
  // Watches a gRPC server call.
  callScope(callWatcher* watcher, grpc::ServerContextBase* call);
  // Watches any cancellation predicate; it is called on the watcher's thread.
  callScope(callWatcher* watcher, std::function<bool()> cancelled);
  ~callScope();
  callScope(const callScope&) = delete;
  callScope& operator=(const callScope&) = delete;

  const common::ContextPtr& context() const { return ctx_; }

 private:
  callWatcher* watcher_;
  common::ContextPtr ctx_;
  common::CancelFunc cancel_;
  uint64_t id_;
};

}  // namespace drivers
