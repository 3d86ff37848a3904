// taskStore: the driver's table of tasks, from task ID to task handle.
//
// Every method may be called from any thread; a read/write lock guards the
// map and is held only inside these methods, never while a handle is used.
// Handles are shared: one taken out of the store stays valid after it has
// been deleted from it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace lxc {

class taskHandle;

class taskStore {
 public:
  taskStore() = default;
  taskStore(const taskStore&) = delete;
  taskStore& operator=(const taskStore&) = delete;

  // Maps id to handle, replacing any entry of that ID.
  void Set(const std::string& id, std::shared_ptr<taskHandle> handle);
  // The handle of id, or null when there is none.
  std::shared_ptr<taskHandle> Get(const std::string& id) const;
  // Removes the entry of id; an absent ID is not an error.
  void Delete(const std::string& id);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<taskHandle>> store_;
};

}  // namespace lxc
