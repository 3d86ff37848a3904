// CompletionPool: serves asynchronous gRPC calls on a few threads.
//
// Long calls (a wait, a stream) must not hold a thread each. A service marks
// such methods asynchronous and keeps one state object per call; every
// operation it starts carries a CompletionTag, whose Complete runs on one
// of the pool's threads when the operation is done. The pool has two
// queues: the server's queue, on which new calls are announced (one thread
// serves it), and the calls' queue, on which every operation of a matched
// call completes (its writes, reads, finish, alarms and end notice). The
// calls' queue polls nothing: a completion wakes a waiting thread through a
// condition variable rather than through the I/O engine's wake-up
// descriptor, which costs a system call on each side and took nearly a
// third of the plugin's CPU with a thousand streams. The connections are
// polled by the synchronous server's threads either way. Attach adds the
// server's queue to a server builder and starts the service's first
// requests once the server built from it has started. The pool also counts
// the calls in progress. AsyncCall is the base of such call states.
//
// The pool is shared (std::shared_ptr) by the service and its call states.
// Its threads run until Shutdown, which must come after the server built
// from the builder has shut down (the queues may not end while the server
// can still post to them). The server calls it itself as it is destroyed,
// the owner of the server may call it earlier (see Collector), and the
// destructor calls it too. Every method may be
// called from any thread; Complete never runs on two threads for one tag at
// once, but the tags of one call may run concurrently (the call guards its
// own state).
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/server_builder.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace plugin {

class CompletionTag {
 public:
  // ok: the operation succeeded (see grpc::CompletionQueue::Next).
  virtual void Complete(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

class CompletionPool : public std::enable_shared_from_this<CompletionPool> {
 public:
  // Adds the server's queue to builder, and starts one thread on it and
  // threads on the calls' queue. start runs once, on the thread that builds
  // the server, right after the server has started: it makes the first
  // request of every asynchronous method. Null when no thread could be
  // started.
  static std::shared_ptr<CompletionPool> Attach(grpc::ServerBuilder* builder, size_t threads,
                                                std::function<void(CompletionPool*)> start);

  ~CompletionPool();
  CompletionPool(const CompletionPool&) = delete;
  CompletionPool& operator=(const CompletionPool&) = delete;

  // Where a service requests its methods' calls (the notification queue).
  grpc::ServerCompletionQueue* queue() const { return queue_.get(); }
  // Where the matched calls' operations complete: the queue bound to each
  // requested call, and the one for the calls' alarms.
  grpc::CompletionQueue* callQueue() const { return calls_.get(); }

  // Ends the queues and waits for the threads to drain them (once; later calls
  // return at once). From then on no operation starts (StartOp). Not from
  // a pool thread.
  void Shutdown();

  // Runs start, which starts one operation on the queue, unless the pool
  // is shutting down; true when it ran.
  template <typename F>
  bool StartOp(F&& start) {
    std::shared_lock<std::shared_mutex> lock(ops_mu_);
    if (stopping_) return false;
    start();
    return true;
  }

  // Collects the pools attached on this thread while it lives, so that the
  // owner of the server can shut them down right after the server (before
  // destroying it), whoever owns the services.
  class Collector {
   public:
    Collector();
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    std::vector<std::shared_ptr<CompletionPool>> pools;

   private:
    Collector* outer_;
  };

  // Calls in progress (matched and not yet released), for diagnostics and
  // tests; the call states count them with CallStarted and CallEnded.
  size_t open_calls() const;
  void CallStarted();
  void CallEnded();
  // Runs on every change of the count, with the new count, in the order of
  // the changes (under a lock: it must not block). Set before the server
  // starts.
  void OnCount(std::function<void(bool started, size_t open)> fn) { on_count_ = std::move(fn); }

 private:
  explicit CompletionPool(std::unique_ptr<grpc::ServerCompletionQueue> queue);
  void Run(grpc::CompletionQueue* queue);

  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  const std::unique_ptr<grpc::CompletionQueue> calls_;
  std::vector<std::thread> threads_;
  std::once_flag shutdown_;
  std::shared_mutex ops_mu_;
  bool stopping_ = false;  // guarded by ops_mu_
  mutable std::mutex count_mu_;
  size_t open_calls_ = 0;  // guarded by count_mu_
  std::function<void(bool, size_t)> on_count_;
};

// Posts a tag to a queue at once, from any thread, unless it is already
// posted and not yet completed. The owner counts the posted tag as one of
// its outstanding operations when Arm returns true. Guarded by the owner's
// lock.
class Waker {
 public:
  // True when the tag was posted now.
  bool Arm(grpc::CompletionQueue* queue, CompletionTag* tag);
  // Call from the tag's Complete: the next Arm posts again.
  void Fired() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  grpc::Alarm alarm_;
  bool armed_ = false;
};

// The base of one asynchronous call's state. Each operation the call starts
// on the queue is an Op; its handler runs under the call's lock on a pool
// thread. Once gRPC has cancelled a call (or the server is stopping), the
// call starts no further operation: the server may be gone. The call deletes itself once no
// operation is outstanding after a handler (or Wake) has run. Other threads reach the call only
// through a Wakeup, which stays safe to call after the call is gone.
class AsyncCall {
 public:
  virtual ~AsyncCall();
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // A handle on which any thread may ask the call to run OnWake on a pool
  // thread soon; several asks before it runs give one run. Does nothing
  // once the call has ended. On a thread inside a common::InlineReadyScope
  // OnWake runs at once on the asking thread, under the call's lock, unless
  // a pool thread is already due to run it.
  class Wakeup {
   public:
    void operator()() const;

   private:
    friend class AsyncCall;
    struct Link {
      std::mutex mu;
      AsyncCall* call = nullptr;
    };
    std::shared_ptr<Link> link_;
  };

 protected:
  class Op final : public CompletionTag {
   public:
    Op(AsyncCall* call, std::function<void(bool)> handler)
        : call_(call), handler_(std::move(handler)) {}
    void Complete(bool ok) override;

   private:
    friend class AsyncCall;
    AsyncCall* const call_;
    const std::function<void(bool)> handler_;
  };

  explicit AsyncCall(std::shared_ptr<CompletionPool> pool);

  // Starts an operation with op as its tag (start(tag) posts it), counted
  // as outstanding; false when the pool is shutting down and nothing was
  // started. With mu_ held.
  template <typename F>
  bool Post(Op* op, F&& start) {
    return pool_->StartOp([&] {
      ++outstanding_;
      start(static_cast<void*>(op));
    });
  }
  // Counts a tag that gRPC will deliver without a new operation (the done
  // tag of a matched call). With mu_ held.
  void Expect() { ++outstanding_; }
  // Marks the call as matched: counted in the pool's open calls until it is
  // released.
  void Matched();
  // Runs after a Wakeup or WakeLocked, under the lock: on a pool thread, or
  // on the waking thread when it asked from inside a
  // common::InlineReadyScope.
  virtual void OnWake() {}
  // Asks for OnWake on a thread of the calls' queue, as a Wakeup does; with
  // mu_ held (from a handler).
  void WakeLocked();
  Wakeup MakeWakeup() const;

  const std::shared_ptr<CompletionPool> pool_;
  std::mutex mu_;

 private:
  void Wake();
  // OnWake on this thread; true when the caller must delete the call (after
  // letting go of the link).
  bool WakeHere();
  // Releases the call when nothing is outstanding; with mu_ held. True when
  // the caller must delete it (after unlocking).
  bool ReleasingLocked();

  int outstanding_ = 0;
  bool released_ = false;
  bool matched_ = false;
  Waker waker_;
  Op wake_op_;
  std::shared_ptr<Wakeup::Link> link_;
};

}  // namespace plugin
