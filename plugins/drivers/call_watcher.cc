#include "plugins/drivers/call_watcher.h"

#include <grpcpp/server_context.h>

#include <utility>
#include <vector>

namespace drivers {

callWatcher::callWatcher(std::chrono::milliseconds poll_interval)
    : poll_interval_(poll_interval), thread_([this] { Run(); }) {}

callWatcher::~callWatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

size_t callWatcher::registered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

uint64_t callWatcher::Register(std::function<bool()> cancelled, common::CancelFunc cancel) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    calls_.emplace(id, entry{std::move(cancelled), std::move(cancel)});
  }
  cv_.notify_all();
  return id;
}

void callWatcher::Unregister(uint64_t id) {
  // Polling happens under mu_, so once this returns the predicate (which may
  // refer to a call that is about to be destroyed) is not running.
  std::lock_guard<std::mutex> lock(mu_);
  calls_.erase(id);
}

void callWatcher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (calls_.empty()) {
      cv_.wait(lock, [this] { return stop_ || !calls_.empty(); });
      continue;
    }
    std::vector<common::CancelFunc> to_cancel;
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.cancelled()) {
        to_cancel.push_back(std::move(it->second.cancel));
        it = calls_.erase(it);  // one cancellation per call is enough
      } else {
        ++it;
      }
    }
    if (!to_cancel.empty()) {
      // Context watchers run inside Cancel; keep them off the registry lock.
      lock.unlock();
      for (auto& cancel : to_cancel) cancel();
      lock.lock();
      continue;
    }
    cv_.wait_for(lock, poll_interval_, [this] { return stop_; });
  }
}

callScope::callScope(callWatcher* watcher, grpc::ServerContextBase* call)
    : callScope(watcher, [call] { return call->IsCancelled(); }) {}

callScope::callScope(callWatcher* watcher, std::function<bool()> cancelled) : watcher_(watcher) {
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  id_ = watcher_->Register(std::move(cancelled), cancel_);
}

callScope::~callScope() {
  watcher_->Unregister(id_);
  cancel_();
}

}  // namespace drivers
