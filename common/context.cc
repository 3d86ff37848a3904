/*
 * Passes the end of a context on to whatever waits for it, through callbacks kept in a map under
 * the context's mutex. A child registers a callback on its parent that cancels the child, so an
 * ending runs down the tree on the cancelling thread. WaitAny registers callbacks on several
 * contexts and sleeps until one fires. Callbacks run with the mutex released.
 */
#include "common/context.h"

namespace common {

ContextPtr Context::Background() {
  static ContextPtr background(new Context());
  return background;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    // A weak pointer keeps the parent's map from holding the child alive until the parent ends.
    std::weak_ptr<Context> weak_child = child;
    child->parent_ = parent;
    uint64_t id = parent->AddWatcher([weak_child] {
      if (auto c = weak_child.lock()) c->Cancel();
    });
    // Locked only after AddWatcher returns: if the parent has already ended, the callback runs
    // inside that call and Cancel takes this same mutex.
    std::lock_guard<std::mutex> lock(child->mu_);
    if (id != 0) child->parent_watch_ = id;
  }
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel();
  };
  return {child, cancel};
}

Context::~Context() {
  if (auto parent = parent_.lock()) {
    if (parent_watch_ != 0) parent->RemoveWatcher(parent_watch_);
  }
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

Error Context::Err() const {
  if (!Done()) return Error();
  static const Error canceled = Error::Msg("context canceled");
  return canceled;
}

void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> watchers;
  uint64_t parent_watch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    running_watchers_ = true;
    watcher_thread_ = std::this_thread::get_id();
    // Taking the map in the same locked step that sets done_ makes each watcher run once: a later
    // AddWatcher sees done_ and calls its function itself.
    watchers.swap(watchers_);
    parent_watch = parent_watch_;
    parent_watch_ = 0;
  }
  cv_.notify_all();
  // A watcher may need a lock whose holder is calling Done() on this context, as Channel's does,
  // so running it under mu_ could deadlock.
  for (auto& [id, fn] : watchers) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_watchers_ = false;
  }
  cv_.notify_all();
  if (parent_watch != 0) {
    // When the parent's Cancel led here, this thread is the one running the parent's watchers, so
    // RemoveWatcher does not wait for itself.
    if (auto parent = parent_.lock()) parent->RemoveWatcher(parent_watch);
  }
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

uint64_t Context::AddWatcher(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) {
      uint64_t id = next_id_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveWatcher(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  watchers_.erase(id);
  // A watcher already taken by Cancel may be running on another thread:
  // wait for it, unless we are that thread (a watcher removing itself).
  if (running_watchers_ && watcher_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !running_watchers_; });
  }
}

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

bool WaitAnyImpl(const std::vector<const ContextPtr*>& ctxs, const Duration* timeout) {
  auto waiter = std::make_shared<Waiter>();
  std::vector<std::pair<Context*, uint64_t>> ids;
  for (const ContextPtr* c : ctxs) {
    if (c == nullptr || !*c) continue;
    // A context that has already ended fires during this call. The flag stays set, so the wait
    // below returns at once, and RemoveWatcher ignores the id of 0.
    uint64_t id = (*c)->AddWatcher([waiter] {
      std::lock_guard<std::mutex> lock(waiter->mu);
      waiter->fired = true;
      waiter->cv.notify_all();
    });
    ids.emplace_back(c->get(), id);
  }
  bool fired;
  {
    std::unique_lock<std::mutex> lock(waiter->mu);
    if (timeout == nullptr) {
      waiter->cv.wait(lock, [&] { return waiter->fired; });
      fired = true;
    } else {
      fired = waiter->cv.wait_for(lock, *timeout, [&] { return waiter->fired; });
    }
  }
  // The waiter's mutex must be released by now, since RemoveWatcher can wait for a callback that
  // still needs it.
  for (auto& [ctx, id] : ids) ctx->RemoveWatcher(id);
  return fired;
}

}  // namespace

bool WaitAny(std::initializer_list<const ContextPtr*> ctxs, const Duration* timeout) {
  return WaitAnyImpl(std::vector<const ContextPtr*>(ctxs), timeout);
}

bool WaitAny(const std::vector<ContextPtr>& ctxs, const Duration* timeout) {
  std::vector<const ContextPtr*> ptrs;
  for (const auto& c : ctxs) ptrs.push_back(&c);
  return WaitAnyImpl(ptrs, timeout);
}

}  // namespace common
