// WaitTask: a channel on which the task's exit result arrives once the exit
// watch has seen the task's init process go.

#include "lxc/driver.h"
#include "lxc/handle.h"
#include "lxc/state.h"

namespace lxc {

common::Result<drivers::Stream<drivers::ExitResult>> Driver::WaitTask(const common::ContextPtr& ctx,
                                                                      const std::string& task_id) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  return exits_->Wait(handle, ctx, ctx_);
}

}  // namespace lxc
