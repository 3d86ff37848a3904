/*
 * Keeps shared task handles in a map, where lookups share the lock and changes take it
 * exclusively.
 */
#include "lxc/state.h"

#include <mutex>
#include <utility>

namespace lxc {

void taskStore::Set(const std::string& id, std::shared_ptr<taskHandle> handle) {
  std::shared_ptr<taskHandle> replaced;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    // A new id gets a null slot here, so replaced stays null.
    auto& slot = store_[id];
    replaced = std::move(slot);
    slot = std::move(handle);
  }
  // A replaced handle is released outside the lock.
}

std::shared_ptr<taskHandle> taskStore::Get(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = store_.find(id);
  if (it == store_.end()) return nullptr;
  // Copied before the lock is released, so a concurrent Delete cannot free the handle first.
  return it->second;
}

void taskStore::Delete(const std::string& id) {
  // Outlives the lock's block, so a last reference is dropped unlocked.
  std::shared_ptr<taskHandle> removed;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    auto it = store_.find(id);
    if (it == store_.end()) return;
    removed = std::move(it->second);
    store_.erase(it);
  }
}

}  // namespace lxc
