// RecoverTask: rebuilds the in-memory task of a container that kept running
// while the host or the plugin restarted, from the handle the host stored.

#include "lxc/console.h"
#include "lxc/driver.h"
#include "lxc/driver_pre09.h"
#include "lxc/handle.h"
#include "lxc/lxc.h"
#include "lxc/state.h"

namespace lxc {

common::Error Driver::RecoverTask(const std::shared_ptr<const drivers::TaskHandle>& handle) {
  if (!handle) return common::Error::Msg("error: handle cannot be nil");
  if (handle->Version == 0) return recoverPre09Task(handle);
  // Recovering a task that is already tracked succeeds and leaves the existing task in place.
  if (handle->Config && tasks_->Get(handle->Config->ID)) return common::Error();

  TaskState state;
  common::Error err = handle->GetDriverState(&state);
  if (err) return common::Wrap("failed to decode task state from handle", err);
  // The name becomes a path under the container directory.
  err = validateContainerName(state.ContainerName);
  if (err) return err;
  common::Result<ContainerPtr> container = openContainer(state.ContainerName);
  if (!container.ok()) return common::Wrap("failed to create container ref", container.error());

  const int initPid = (*container)->InitPid();
  std::shared_ptr<const drivers::TaskConfig> config = state.TaskConfig;
  if (!config) config = std::make_shared<drivers::TaskConfig>();
  auto task = std::make_shared<taskHandle>(*container, initPid, config, state.StartedAt, logger_);
  // The init may be another process than before, in other cgroups.
  task->useCgroupFiles(cgroupFilesFor(initPid));
  tasks_->Set(config->ID, task);
  exits_->Watch(task);
  // A container without an init is still tracked and watched, just without a relay.
  if (initPid > 0) relayConsole(*config, state.ContainerName);
  return common::Error();
}

void Driver::relayConsole(const drivers::TaskConfig& task, const std::string& containerName) {
  if (task.StdoutPath.empty()) return;
  common::Result<uniqueFd> log =
      openConsoleLog(task.StdoutPath, task.AllocDir, config()->AllowVolumes);
  // A failed log open is carried over into fifo, so the one check below covers both, and log holds
  // a descriptor whenever Attach is reached.
  common::Result<uniqueFd> fifo =
      log.ok() ? openConsoleFifo(consoleFifoPath(lxcPath(), containerName)) : log.error();
  if (!fifo.ok()) {
    logger_->Warn("unable to relay the task's console",
                  {"task_id", task.ID, "error", fifo.error()});
    return;
  }
  consoles_->Attach(task.ID, std::move(*fifo), std::move(*log));
}

}  // namespace lxc
