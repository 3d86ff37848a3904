// The host's operations on a started or recovered task: stop, destroy and
// inspect (signals and exec live in signals.cc and exec.cc).

#include "lxc/console.h"
#include "lxc/driver.h"
#include "lxc/handle.h"
#include "lxc/state.h"

namespace lxc {

common::Error Driver::StopTask(const std::string& task_id, common::Duration timeout,
                               const std::string& /*signal*/) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  common::Error err = handle->shutdown(timeout);
  if (err) return common::Wrap("executor Shutdown failed", err);
  // The state turns "exited" when the exit watch sees the init process go.
  return common::Error();
}

common::Error Driver::DestroyTask(const std::string& task_id, bool force) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  bool stopFailed = false;
  if (handle->IsRunning()) {
    if (!force) return common::Error::Msg("cannot destroy running task");
    common::Error err = handle->shutdown(kDestroyShutdownTimeout);
    if (err) {
      handle->logger()->Error("failed to destroy executor", {"err", err});
      stopFailed = true;
    }
  }
  // A stopped container is removed with its task, so that the same task can
  // be started again in its allocation. One still running (its stop failed)
  // is left alone: destroying it would be refused.
  const ContainerPtr& container = handle->container();
  if (!container->Defined()) {
    // Nothing on disk (a recovered task whose container vanished).
  } else if (stopFailed ? !container->Running()
                        : waitUntilStopped(*container, periods_.destroySettle)) {
    common::Error err = container->Destroy();
    if (err) {
      handle->logger()->Error("failed to destroy container", {"err", err});
    } else {
      removeCgroupsOf(container->Name());
    }
  } else {
    handle->logger()->Error("failed to destroy container",
                            {"err", common::Errorf("container is still running: %s",
                                                   common::Quote(container->Name()).c_str())});
  }
  consoles_->Detach(task_id);
  tasks_->Delete(task_id);
  return common::Error();
}

common::Result<std::shared_ptr<drivers::TaskStatus>> Driver::InspectTask(
    const std::string& task_id) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  return handle->TaskStatus();
}

}  // namespace lxc
