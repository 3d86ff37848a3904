// Channel<T>: a queue between threads with Go-channel semantics.
//
// Capacity 0 is a hand-off: Send returns only once a receiver has taken the
// value. Capacity N lets N values wait in the buffer. Close() is idempotent;
// after it, Send fails with kClosed and receivers drain what was buffered
// and then get kClosed. Send and Recv can give up when any of the given
// contexts ends (kCancelled) or a timeout passes (kTimeout); a value that was
// not taken by then is not delivered. A receiver that must not block (one
// serving many channels from a few threads) uses TryRecv and asks with
// NotifyWhenReady to be told when a value or the close has come. All methods
// are thread-safe. Channels are shared by std::shared_ptr (see MakeChannel).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/context.h"

namespace common {

enum class ChannelStatus { kOk, kClosed, kCancelled, kTimeout };

// Marks the current thread, while the scope lives, as a sender that holds
// no lock and may spend a little CPU: a ready callback (NotifyWhenReady)
// that would hand its receiver's work to another thread may then do that
// work right here and spare the hand-off. Callbacks ask with Active. A
// scope made with allow false marks the opposite (the inline work itself
// runs so). Scopes nest; each restores what it found.
class InlineReadyScope {
 public:
  explicit InlineReadyScope(bool allow = true) : outer_(flag()) { flag() = allow; }
  ~InlineReadyScope() { flag() = outer_; }
  InlineReadyScope(const InlineReadyScope&) = delete;
  InlineReadyScope& operator=(const InlineReadyScope&) = delete;
  static bool Active() { return flag(); }

 private:
  static bool& flag() {
    thread_local bool allowed = false;
    return allowed;
  }
  const bool outer_;
};

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : core_(std::make_shared<Core>()), capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends value. contexts: any of them ending aborts the wait. timeout: no
  // limit when absent.
  ChannelStatus Send(T value, const std::vector<ContextPtr>& contexts = {},
                     std::optional<Duration> timeout = std::nullopt) {
    Watch watch(core_, contexts);
    std::unique_lock<std::mutex> lock(core_->mu);
    if (core_->closed) return ChannelStatus::kClosed;
    auto entry = std::make_shared<Entry>();
    entry->value.emplace(std::move(value));
    core_->items.push_back(entry);
    core_->cv.notify_all();
    if (core_->ready) {
      // The notified receiver takes the value on a thread of its own; the
      // hand-off below waits for that as it waits for a blocking Recv.
      std::function<void()> ready = std::move(core_->ready);
      core_->ready = nullptr;
      lock.unlock();
      ready();
      lock.lock();
    }
    const bool has_deadline = timeout.has_value();
    const auto deadline = has_deadline ? std::chrono::steady_clock::now() + *timeout
                                       : std::chrono::steady_clock::time_point::max();
    for (;;) {
      if (entry->taken || PositionLocked(entry) < capacity_) return ChannelStatus::kOk;
      const ChannelStatus give_up = GiveUpLocked(watch, has_deadline, deadline);
      if (give_up != ChannelStatus::kOk) {
        core_->items.remove(entry);
        core_->cv.notify_all();
        return give_up;
      }
      WaitLocked(lock, has_deadline, deadline);
    }
  }

  // Takes a value that is waiting, without waiting: nullopt with *status
  // kClosed once the channel is closed and drained, kTimeout while nothing
  // is there yet.
  std::optional<T> TryRecv(ChannelStatus* status = nullptr) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!core_->items.empty()) {
      if (status) *status = ChannelStatus::kOk;
      return TakeFrontLocked();
    }
    if (status) *status = core_->closed ? ChannelStatus::kClosed : ChannelStatus::kTimeout;
    return std::nullopt;
  }

  // When a value is waiting or the channel is closed, returns true and keeps
  // nothing. Otherwise keeps fn and returns false: fn then runs once, on the
  // thread that sends the next value or closes the channel, outside the
  // channel's lock; it must not block. A later call replaces a kept fn;
  // null drops it. For one receiver at a time.
  bool NotifyWhenReady(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (fn && (!core_->items.empty() || core_->closed)) {
      core_->ready = nullptr;
      return true;
    }
    core_->ready = std::move(fn);
    return false;
  }

  // Receives one value; nullopt with *status set otherwise.
  std::optional<T> Recv(ChannelStatus* status = nullptr,
                        const std::vector<ContextPtr>& contexts = {},
                        std::optional<Duration> timeout = std::nullopt) {
    Watch watch(core_, contexts);
    std::unique_lock<std::mutex> lock(core_->mu);
    const bool has_deadline = timeout.has_value();
    const auto deadline = has_deadline ? std::chrono::steady_clock::now() + *timeout
                                       : std::chrono::steady_clock::time_point::max();
    for (;;) {
      if (!core_->items.empty()) {
        if (status) *status = ChannelStatus::kOk;
        return TakeFrontLocked();
      }
      const ChannelStatus give_up = GiveUpLocked(watch, has_deadline, deadline);
      if (give_up != ChannelStatus::kOk) {
        if (status) *status = give_up;
        return std::nullopt;
      }
      WaitLocked(lock, has_deadline, deadline);
    }
  }

  // Closes the channel. Pending unbuffered senders fail with kClosed;
  // values already in the buffer stay receivable.
  void Close() {
    std::function<void()> ready;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->closed) return;
      core_->closed = true;
      // Values of senders still waiting (beyond the buffer) are dropped.
      while (core_->items.size() > capacity_) core_->items.pop_back();
      core_->cv.notify_all();
      ready = std::move(core_->ready);
      core_->ready = nullptr;
    }
    if (ready) ready();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->closed;
  }

  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::optional<T> value;
    bool taken = false;
  };
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Entry>> items;
    bool closed = false;
    std::function<void()> ready;  // see NotifyWhenReady
  };

  std::optional<T> TakeFrontLocked() {
    auto entry = core_->items.front();
    core_->items.pop_front();
    entry->taken = true;
    std::optional<T> out(std::move(entry->value));
    entry->value.reset();
    core_->cv.notify_all();
    return out;
  }

  // Registers a watcher on each context that wakes this channel's waiters.
  class Watch {
   public:
    Watch(const std::shared_ptr<Core>& core, const std::vector<ContextPtr>& contexts)
        : contexts_(contexts) {
      std::weak_ptr<Core> weak = core;
      for (const auto& c : contexts_) {
        if (!c) continue;
        ids_.push_back(c->AddWatcher([weak] {
          if (auto k = weak.lock()) {
            std::lock_guard<std::mutex> lock(k->mu);
            k->cv.notify_all();
          }
        }));
      }
    }
    ~Watch() {
      size_t i = 0;
      for (const auto& c : contexts_) {
        if (!c) continue;
        c->RemoveWatcher(ids_[i++]);
      }
    }
    bool AnyDone() const {
      for (const auto& c : contexts_) {
        if (c && c->Done()) return true;
      }
      return false;
    }

   private:
    const std::vector<ContextPtr>& contexts_;
    std::vector<uint64_t> ids_;
  };

  // Why a waiting Send or Recv should stop waiting, or kOk to go on.
  ChannelStatus GiveUpLocked(const Watch& watch, bool has_deadline,
                             std::chrono::steady_clock::time_point deadline) const {
    if (core_->closed) return ChannelStatus::kClosed;
    if (watch.AnyDone()) return ChannelStatus::kCancelled;
    if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
      return ChannelStatus::kTimeout;
    }
    return ChannelStatus::kOk;
  }

  void WaitLocked(std::unique_lock<std::mutex>& lock, bool has_deadline,
                  std::chrono::steady_clock::time_point deadline) {
    if (has_deadline) {
      core_->cv.wait_until(lock, deadline);
    } else {
      core_->cv.wait(lock);
    }
  }

  size_t PositionLocked(const std::shared_ptr<Entry>& entry) const {
    size_t i = 0;
    for (const auto& e : core_->items) {
      if (e == entry) return i;
      ++i;
    }
    return i;
  }

  std::shared_ptr<Core> core_;
  const size_t capacity_;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <typename T>
ChannelPtr<T> MakeChannel(size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace common
